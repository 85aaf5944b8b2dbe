#include "commands/commands.hpp"

namespace brackwen {

void register_app_commands(CommandTable& table) {
    table.add_loop("get_app_version", [](Call&) { return json::Out(std::string(app_version)); });
}

} // namespace brackwen
