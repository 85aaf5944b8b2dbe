/*
 * Registers get_app_version, answering the app_version constant as a string.
 */
#include "commands/commands.hpp"
#include "commands/app_commands.hpp"

namespace brackwen {

void register_app_commands(CommandTable& table) {
    table.add_loop<GetAppVersion>([](auto&) { return std::string(app_version); });
}

} // namespace brackwen
