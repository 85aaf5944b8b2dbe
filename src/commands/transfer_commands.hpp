/*
 * Declares the argument records of the remote-file commands. Each struct lists its fields, and
 * RecordDecl gives the command name, the Result type and the camelCase key of each field in
 * reading order. Remote paths are RawText. The local path of a transfer is a LocalPath, read
 * through its own read_arg.
 */
#pragma once

// Remote files: connections, folder operations, transfers and the text editor.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"
#include "transfer/edit_records.hpp"

namespace brackwen {

// A download's local name may come from a remote listing, escapes and all: it
// gets the remote name's own bytes (commands/local_files.hpp), made as it is
// read, so a name that cannot be made fails before the keys after it.
struct LocalPath : std::string {
    // Reads the raw text under key and turns it into the local name's bytes with local_path_bytes.
    static LocalPath read_arg(CallArguments& from, std::string_view key);
};

struct ConnectRemoteFiles {
    // All four fields are optional. A connect succeeds only when sshSessionId matches a reusable
    // session or hostId or quickConfig yields a route.
    std::optional<std::string> host_id;
    std::optional<QuickConnectConfig> quick_config;
    // Used only when a session manager exists. Without a match, the connect falls back to hostId
    // or quickConfig.
    std::optional<std::string> ssh_session_id;
    // This is parsed by session::parse_attempt_id before the connect runs.
    std::optional<std::string> auth_attempt_id;
};
template <>
struct RecordDecl<ConnectRemoteFiles> {
    using R = ConnectRemoteFiles;
    static constexpr std::string_view name = "connect_remote_files";
    static constexpr Crosses crosses = Crosses::in;
    using Result = RemoteFilesConnection;
    static constexpr auto fields = std::tuple{
        field("hostId", &R::host_id),
        field("quickConfig", &R::quick_config),
        field("sshSessionId", &R::ssh_session_id),
        field("authAttemptId", &R::auth_attempt_id),
    };
};

struct ListRemoteDir {
    // This is the id returned by connect_remote_files, which the manager uses to look up the
    // driver.
    std::string conn_id;
    // The path is passed through as raw text, without any change by this layer.
    RawText path;
};
template <>
struct RecordDecl<ListRemoteDir> {
    using R = ListRemoteDir;
    static constexpr std::string_view name = "list_remote_dir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<FileEntry>;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
    };
};

struct RemoteMkdir {
    std::string conn_id;
    RawText path;
};
template <>
struct RecordDecl<RemoteMkdir> {
    using R = RemoteMkdir;
    static constexpr std::string_view name = "remote_mkdir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
    };
};

struct RemoteRename {
    std::string conn_id;
    RawText old_path;
    RawText new_path;
};
template <>
struct RecordDecl<RemoteRename> {
    using R = RemoteRename;
    static constexpr std::string_view name = "remote_rename";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("oldPath", &R::old_path),
        field("newPath", &R::new_path),
    };
};

struct RemoteDelete {
    std::string conn_id;
    RawText path;
    // This is handed straight to the driver's remove call, beside the path.
    bool is_dir;
};
template <>
struct RecordDecl<RemoteDelete> {
    using R = RemoteDelete;
    static constexpr std::string_view name = "remote_delete";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
        field("isDir", &R::is_dir),
    };
};

struct RemoteChmod {
    std::string conn_id;
    RawText path;
    // The mode is passed to the driver's chmod as it was read.
    std::uint32_t mode;
};
template <>
struct RecordDecl<RemoteChmod> {
    using R = RemoteChmod;
    static constexpr std::string_view name = "remote_chmod";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
        field("mode", &R::mode),
    };
};

struct StartTransfer {
    std::string conn_id;
    // cancel_transfer finds the running transfer by this same id.
    std::string task_id;
    // Together with the two paths, this is handed to start_transfer.
    TransferDirection direction;
    LocalPath local_path;
    RawText remote_path;
    // Each progress record is sent on this channel as JSON text.
    ChannelOf<TransferProgress> on_progress;
};
template <>
struct RecordDecl<StartTransfer> {
    using R = StartTransfer;
    static constexpr std::string_view name = "start_transfer";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("taskId", &R::task_id),
        field("direction", &R::direction),
        field("localPath", &R::local_path),
        field("remotePath", &R::remote_path),
        field("onProgress", &R::on_progress),
    };
};

struct CancelTransfer {
    // This must match the taskId that start_transfer was given.
    std::string task_id;
};
template <>
struct RecordDecl<CancelTransfer> {
    using R = CancelTransfer;
    static constexpr std::string_view name = "cancel_transfer";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("taskId", &R::task_id),
    };
};

struct DisconnectRemoteFiles {
    // Disconnecting an unknown id, or disconnecting before the manager exists, has no effect shown
    // here.
    std::string conn_id;
};
template <>
struct RecordDecl<DisconnectRemoteFiles> {
    using R = DisconnectRemoteFiles;
    static constexpr std::string_view name = "disconnect_remote_files";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
    };
};

// Failures answer a RemoteEditError record rather than a text.
struct ReadRemoteText {
    // Missing or unknown ids answer the disconnected edit error.
    std::string conn_id;
    RawText path;
};
template <>
struct RecordDecl<ReadRemoteText> {
    using R = ReadRemoteText;
    static constexpr std::string_view name = "read_remote_text";
    static constexpr Crosses crosses = Crosses::in;
    using Result = RemoteTextDocument;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
    };
};

struct SaveRemoteText {
    std::string conn_id;
    RawText path;
    // This is passed to save_text together with the new text.
    std::string revision;
    RawText text;
    // When absent, the empty optional is passed on to save_text.
    std::optional<RemoteTextEncoding> encoding;
};
template <>
struct RecordDecl<SaveRemoteText> {
    using R = SaveRemoteText;
    static constexpr std::string_view name = "save_remote_text";
    static constexpr Crosses crosses = Crosses::in;
    using Result = RemoteTextDocument;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("path", &R::path),
        field("revision", &R::revision),
        field("text", &R::text),
        field("encoding", &R::encoding),
    };
};

} // namespace brackwen
