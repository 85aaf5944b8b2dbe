#pragma once

// Every record and enumeration that crosses the command boundary, in the
// order the interface's types are written (tools/gen_records_ts.cpp); each is
// declared in its own subsystem's records header.

#include "commands/startup_records.hpp"
#include "online/online_records.hpp"
#include "profile_import/profile_import_records.hpp"
#include "session/session_records.hpp"
#include "ssh/ssh_records.hpp"
#include "storage/host_records.hpp"
#include "transfer/transfer_records.hpp"
#include "vault_tools/vault_tools_records.hpp"

#include <tuple>

namespace brackwen {

using DeclaredEnums = std::tuple<HostProtocol, AuthType, TransferDirection, ConnectionStage, TransferStatus,
                                 ProfileImportFormat, ProfileImportFileReason, ProfileImportHostStatus,
                                 RecoveryReason>;
using DeclaredRecords =
    std::tuple<HostEntry, SaveHostPayload, QuickConnectConfig, FolderEntry, SshPreferences, AiChatMessage,
               HostKeyChallenge, FileEntry, TransferProgress, Socks5ProxyInfo, LocalForwardInfo, ServerMetricsSample,
               RemoteFilesConnection, UpdateCheckResult, UpdateProgress, AiChatResult, SshAuthPromptQuestion,
               SshAuthPromptRequest, GeneratedKeyPair, BackupImportResult, ProfileImportHost,
               ProfileImportFileIssue, ProfileImportPreview, ProfileImportResult, TmuxSessionInfo>;

} // namespace brackwen
