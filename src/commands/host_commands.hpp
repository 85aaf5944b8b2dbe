/*
 * Declares the host-library commands' signatures. Each struct holds a command's arguments. Its
 * RecordDecl names the command, marks it Crosses::in, states its Result and maps each camelCase
 * key to a field. The router reads keys in the listed order and answers only the declared Result.
 * Empty structs with empty field tuples take no arguments.
 */
#pragma once

// The host library: hosts, folders, trusted host keys and SSH preferences.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

// Takes nothing and answers every saved host.
struct ListHosts {};
template <>
struct RecordDecl<ListHosts> {
    static constexpr std::string_view name = "list_hosts";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<HostEntry>;
    static constexpr auto fields = std::tuple{};
};

// The whole record to save arrives under one key, "payload".
struct SaveHost {
    SaveHostPayload payload;
};
template <>
struct RecordDecl<SaveHost> {
    using R = SaveHost;
    static constexpr std::string_view name = "save_host";
    static constexpr Crosses crosses = Crosses::in;
    using Result = HostEntry;
    static constexpr auto fields = std::tuple{
        field("payload", &R::payload),
    };
};

struct DeleteHost {
    std::string id;
};
template <>
struct RecordDecl<DeleteHost> {
    using R = DeleteHost;
    static constexpr std::string_view name = "delete_host";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
    };
};

// Answers the new HostEntry, not the one named by id.
struct DuplicateHost {
    std::string id;
};
template <>
struct RecordDecl<DuplicateHost> {
    using R = DuplicateHost;
    static constexpr std::string_view name = "duplicate_host";
    static constexpr Crosses crosses = Crosses::in;
    using Result = HostEntry;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
    };
};

struct ListFolders {};
template <>
struct RecordDecl<ListFolders> {
    static constexpr std::string_view name = "list_folders";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<FolderEntry>;
    static constexpr auto fields = std::tuple{};
};

// A folder is created under an optional parent; parent_id may be absent.
struct CreateFolder {
    std::string name;
    std::optional<std::string> parent_id;
};
template <>
struct RecordDecl<CreateFolder> {
    using R = CreateFolder;
    static constexpr std::string_view name = "create_folder";
    static constexpr Crosses crosses = Crosses::in;
    using Result = FolderEntry;
    // "name" is read before "parentId", so a failing read of name stops there.
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("parentId", &R::parent_id),
    };
};

struct RenameFolder {
    std::string id;
    std::string name;
};
template <>
struct RecordDecl<RenameFolder> {
    using R = RenameFolder;
    static constexpr std::string_view name = "rename_folder";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // Reads the folder's id, then its new name.
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
    };
};

struct DeleteFolder {
    std::string id;
};
template <>
struct RecordDecl<DeleteFolder> {
    using R = DeleteFolder;
    static constexpr std::string_view name = "delete_folder";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
    };
};

// folder_id is optional, like parent_id above.
struct MoveHostToFolder {
    std::string host_id;
    std::optional<std::string> folder_id;
};
template <>
struct RecordDecl<MoveHostToFolder> {
    using R = MoveHostToFolder;
    static constexpr std::string_view name = "move_host_to_folder";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // Read order is hostId, then folderId.
    static constexpr auto fields = std::tuple{
        field("hostId", &R::host_id),
        field("folderId", &R::folder_id),
    };
};

// Three texts identify the trusted key: the host and port, the key algorithm and the fingerprint.
struct TrustHostKey {
    std::string host_port;
    std::string algorithm;
    std::string fingerprint;
};
template <>
struct RecordDecl<TrustHostKey> {
    using R = TrustHostKey;
    static constexpr std::string_view name = "trust_host_key";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    // The keys are read hostPort, algorithm, fingerprint; a failure in one stops the keys after
    // it.
    static constexpr auto fields = std::tuple{
        field("hostPort", &R::host_port),
        field("algorithm", &R::algorithm),
        field("fingerprint", &R::fingerprint),
    };
};

// Only the host and port are needed to forget a trusted key.
struct RemoveTrustedHostKey {
    std::string host_port;
};
template <>
struct RecordDecl<RemoveTrustedHostKey> {
    using R = RemoveTrustedHostKey;
    static constexpr std::string_view name = "remove_trusted_host_key";
    static constexpr Crosses crosses = Crosses::in;
    using Result = void;
    static constexpr auto fields = std::tuple{
        field("hostPort", &R::host_port),
    };
};

// Takes nothing and answers the current SshPreferences.
struct GetSshPreferences {};
template <>
struct RecordDecl<GetSshPreferences> {
    static constexpr std::string_view name = "get_ssh_preferences";
    static constexpr Crosses crosses = Crosses::in;
    using Result = SshPreferences;
    static constexpr auto fields = std::tuple{};
};

// The whole preferences record arrives under one key, "preferences".
struct SaveSshPreferences {
    SshPreferences preferences;
};
template <>
struct RecordDecl<SaveSshPreferences> {
    using R = SaveSshPreferences;
    static constexpr std::string_view name = "save_ssh_preferences";
    // Marked Crosses::in like every command in this group.
    static constexpr Crosses crosses = Crosses::in;
    using Result = SshPreferences;
    // The answer is the preferences record as the store saved it.
    static constexpr auto fields = std::tuple{
        field("preferences", &R::preferences),
    };
};

} // namespace brackwen
