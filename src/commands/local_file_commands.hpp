/*
 * Declares the local-pane file commands the page may call. Each struct holds one call's arguments,
 * and its RecordDecl specialisation gives the command's name, its crossing direction, its result
 * type and the JSON key that fills each member. Paths are RawText, so they arrive as the page sent
 * them and are turned into file-system bytes by the handlers that receive them.
 */
#pragma once

// The local side of the files view. Paths travel as remote names do
// (transfer/remote_path.hpp), so they are read as the page sent them.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct GetLocalHomeDir {};
template <>
struct RecordDecl<GetLocalHomeDir> {
    static constexpr std::string_view name = "get_local_home_dir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    static constexpr auto fields = std::tuple{};
};

struct ListLocalDrives {};
template <>
struct RecordDecl<ListLocalDrives> {
    static constexpr std::string_view name = "list_local_drives";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<std::string>;
    static constexpr auto fields = std::tuple{};
};

struct ListLocalDir {
    // RawText is read through RawText::read_arg, which takes the argument's raw text rather than
    // decoding it as an ordinary string.
    RawText path;
};
template <>
struct RecordDecl<ListLocalDir> {
    using R = ListLocalDir;
    static constexpr std::string_view name = "list_local_dir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<FileEntry>;
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
    };
};

struct IsLocalDir {
    RawText path;
};
template <>
struct RecordDecl<IsLocalDir> {
    using R = IsLocalDir;
    static constexpr std::string_view name = "is_local_dir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = bool;
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
    };
};

struct LocalMkdir {
    RawText path;
};
template <>
struct RecordDecl<LocalMkdir> {
    using R = LocalMkdir;
    static constexpr std::string_view name = "local_mkdir";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // No value comes back: the call succeeds unless an error is raised.
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
    };
};

struct LocalRename {
    RawText old_path;
    RawText new_path;
};
template <>
struct RecordDecl<LocalRename> {
    using R = LocalRename;
    static constexpr std::string_view name = "local_rename";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // The JSON keys are camelCase (oldPath, newPath) while the members are snake_case, so the page
    // must send these exact keys.
    static constexpr auto fields = std::tuple{
        field("oldPath", &R::old_path),
        field("newPath", &R::new_path),
    };
};

struct LocalDelete {
    RawText path;
    // True removes the whole tree below the path without following links. False unlinks a single
    // entry, which fails if the entry is a directory.
    bool is_dir;
};
template <>
struct RecordDecl<LocalDelete> {
    using R = LocalDelete;
    static constexpr std::string_view name = "local_delete";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("path", &R::path),
        field("isDir", &R::is_dir),
    };
};

} // namespace brackwen
