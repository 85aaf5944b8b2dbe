#pragma once

// Every command the page calls, in the order the interface's types are
// written (tools/gen_commands_ts.cpp); each is declared in its group's header.
// The table routes exactly these (tests/commands/command_signatures_test.cpp).

#include "commands/app_commands.hpp"
#include "commands/desktop_launch_commands.hpp"
#include "commands/host_commands.hpp"
#include "commands/local_file_commands.hpp"
#include "commands/local_shell_commands.hpp"
#include "commands/online_commands.hpp"
#include "commands/profile_import_commands.hpp"
#include "commands/server_tool_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/session_tool_commands.hpp"
#include "commands/startup_commands.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/vault_commands.hpp"
#include "commands/workspace_commands.hpp"

#include <tuple>

namespace brackwen {

using DeclaredCommands = std::tuple<GetAppVersion, GetLocalHomeDir, ListLocalDrives, ListLocalDir, IsLocalDir,
    LocalMkdir, LocalRename, LocalDelete, GetStartupStatus, RetryStartup, ListHosts, SaveHost, DeleteHost,
    DuplicateHost, ListFolders, CreateFolder, RenameFolder, DeleteFolder, MoveHostToFolder, TrustHostKey,
    RemoveTrustedHostKey, GetSshPreferences, SaveSshPreferences, TakeDesktopLaunches, ConnectSsh, WriteSession,
    BroadcastWriteSessions, ResizeSession, CloseSession, CancelSshAttempt, RespondSshAuth, CheckForUpdate,
    DownloadAndLaunchUpdate, AiChatCompletion, ImportSshConfig, ExportEncryptedBackup, ImportEncryptedBackup,
    GenerateSshKeypair, ConnectRemoteFiles, ListRemoteDir, RemoteMkdir, RemoteRename, RemoteDelete, RemoteChmod,
    StartTransfer, CancelTransfer, DisconnectRemoteFiles, ReadRemoteText, SaveRemoteText, ConnectLocalShell,
    StartSocks5Proxy, StopSocks5Proxy, ListSocks5Proxies, StartLocalForward, StopLocalForward, ListLocalForwards,
    GetLocalForward, PreviewProfileImport, ConfirmProfileImport, SaveWorkspaceFile, PickWorkspaceFile,
    ListTmuxSessions, AttachTmuxSession, SampleServerMetrics>;

} // namespace brackwen
