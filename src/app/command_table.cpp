/*
 * Builds the command table the router dispatches on: each register function adds its group's
 * commands to the one table, which goes back to the caller filled by every group in turn.
 */
#include "commands/commands.hpp"

namespace brackwen {

CommandTable build_command_table() {
    CommandTable table;
    register_app_commands(table);
    register_local_file_commands(table);
    register_startup_commands(table);
    register_host_commands(table);
    register_desktop_launch_commands(table);
    register_session_commands(table);
    register_online_commands(table);
    register_vault_commands(table);
    register_transfer_commands(table);
    register_local_shell_commands(table);
    register_session_tool_commands(table);
    register_profile_import_commands(table);
    register_workspace_commands(table);
    register_server_tool_commands(table);
    return table;
}

} // namespace brackwen
