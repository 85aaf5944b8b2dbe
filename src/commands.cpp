/*
 * Builds the router's command table by running each group's registration into one fresh table in
 * turn and returning it by value.
 */
#include "commands.hpp"

#include "desktop_launch.hpp"
#include "local_files.hpp"
#include "session/auth_prompts.hpp"
#include "session/connect_ssh.hpp"
#include "session/manager.hpp"
#include "startup.hpp"

namespace brackwen {

void register_app_commands(CommandTable& table) {
    // The call's arguments are ignored; the answer is app_version copied into a string.
    table.add_loop("get_app_version", [](Call&) { return json::Out(std::string(app_version)); });
}

CommandTable build_command_table() {
    CommandTable table;
    register_app_commands(table);
    register_local_file_commands(table);
    register_startup_commands(table);
    register_host_commands(table);
    register_desktop_launch_commands(table);
    session::register_session_commands(table);
    session::register_auth_prompt_commands(table);
    session::register_connect_ssh_command(table);
    return table;
}

} // namespace brackwen
