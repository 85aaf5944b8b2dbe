/*
 * Declares one registration function per command group. Each adds that group's rows to the
 * CommandTable it is given, and build_command_table runs several of them in a fixed order to fill
 * a single table.
 */
#pragma once

// Each group of commands registers its rows into the table.

#include "commands/router.hpp"

namespace brackwen {

// The application's own group, which answers get_app_version.
void register_app_commands(CommandTable& table);
void register_local_file_commands(CommandTable& table);
void register_startup_commands(CommandTable& table);
void register_host_commands(CommandTable& table);
void register_desktop_launch_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_online_commands(CommandTable& table);
void register_vault_commands(CommandTable& table);
void register_transfer_commands(CommandTable& table);
void register_local_shell_commands(CommandTable& table);
void register_session_tool_commands(CommandTable& table);
void register_profile_import_commands(CommandTable& table);
void register_workspace_commands(CommandTable& table);
void register_server_tool_commands(CommandTable& table);

} // namespace brackwen
