/*
 * Defines the records the host library passes around, each with a RecordDecl that names it and
 * binds its camelCase keys to members in a fixed order; the two enums get EnumDecls listing their
 * texts. The five endpoint keys come from one template spliced into the three records that carry a
 * host, so their names and order match in all three. Optional members are the keys a record may go
 * without.
 */
#pragma once

// The host library's records: saved hosts and folders, the host form's
// payload, an unsaved connection and the SSH preferences.

#include "core/record_decl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

// Enumerator order must match texts below: protocol_from_stored casts the index of a matching text
// straight to the enum, so reordering either side changes how stored rows read.
enum class HostProtocol { ssh, ftp, ftps };
template <>
struct EnumDecl<HostProtocol> {
    static constexpr std::string_view name = "HostProtocol";
    static constexpr std::array<std::string_view, 3> texts{"ssh", "ftp", "ftps"};
    static constexpr bool read = true;
};
// Same index rule as HostProtocol: auth_type_from_stored turns the position in texts into the
// enumerator.
enum class AuthType { password, key, agent, interactive };
template <>
struct EnumDecl<AuthType> {
    static constexpr std::string_view name = "AuthType";
    static constexpr std::array<std::string_view, 4> texts{"password", "key", "agent", "interactive"};
    static constexpr bool read = true;
};

// Where a record names an endpoint: these keys, in this order, between the
// record's own. One list, so the records that carry a host cannot drift apart.
template <class R>
constexpr auto endpoint_fields() {
    // R must have all five members; the RecordDecls below join this tuple between their own with
    // tuple_cat.
    return std::tuple{
        field("protocol", &R::protocol),
        field("host", &R::host),
        field("port", &R::port),
        field("username", &R::username),
        field("authType", &R::auth_type),
    };
}

// A saved host as listings and saves answer it: has_password and has_passphrase only say whether
// an encrypted secret is stored, and the secrets themselves are not carried.
struct HostEntry {
    std::string id;
    std::string label;
    std::string group;
    // When set and the folder is found, saves and moves set group to that folder's name.
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    // 22 only for a default-built entry; read rows take the stored port, whose column also
    // defaults to 22.
    std::uint16_t port = 22;
    std::string username;
    AuthType auth_type = AuthType::password;
    bool has_password = false;
    std::optional<std::string> private_key_path;
    bool has_passphrase = false;
    bool ftps_implicit = false;
    std::optional<std::string> default_remote_dir;
    // Kept only for ssh hosts: a save with another protocol stores NULL here.
    std::optional<std::string> proxy_jump;
    std::string color_tag;
    // Written by touch_last_connected; saves keep the stored value and duplicates start with none.
    std::optional<std::string> last_connected_at;
};
template <>
struct RecordDecl<HostEntry> {
    using R = HostEntry;
    static constexpr std::string_view name = "HostEntry";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("id", &R::id),
            field("label", &R::label),
            field("group", &R::group),
            field("folderId", &R::folder_id),
        },
        endpoint_fields<R>(),
        std::tuple{
            field("hasPassword", &R::has_password),
            field("privateKeyPath", &R::private_key_path),
            field("hasPassphrase", &R::has_passphrase),
            field("ftpsImplicit", &R::ftps_implicit),
            field("defaultRemoteDir", &R::default_remote_dir),
            field("proxyJump", &R::proxy_jump),
            field("colorTag", &R::color_tag),
            field("lastConnectedAt", &R::last_connected_at),
        });
};

// Required keys are the ones whose member is not optional; they are
// reported missing in key order.
struct SaveHostPayload {
    // Absent or empty means a new host: upsert_host then makes a fresh UUID.
    std::optional<std::string> id;
    std::string label;
    std::string group;
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    // Unlike HostEntry there is no 22 here; the port is stored exactly as sent.
    std::uint16_t port = 0;
    std::string username;
    AuthType auth_type = AuthType::password;
    // A non-empty password is encrypted and replaces the stored one unless auth_type is
    // interactive; absent or empty keeps what is stored.
    std::optional<std::string> password;
    // When true, the stored password is removed even if a new one is sent.
    std::optional<bool> clear_password;
    std::optional<std::string> private_key_path;
    // Handled like password, with clear_passphrase taking precedence over it.
    std::optional<std::string> passphrase;
    std::optional<bool> clear_passphrase;
    // Absent is saved as false, not as the stored value.
    std::optional<bool> ftps_implicit;
    std::optional<std::string> default_remote_dir;
    // Absent keeps the stored ProxyJump; either way the text is normalised, and non-ssh hosts
    // store none.
    std::optional<std::string> proxy_jump;
    // Stored as given, without the trimming the other texts get.
    std::string color_tag;
};
template <>
struct RecordDecl<SaveHostPayload> {
    using R = SaveHostPayload;
    static constexpr std::string_view name = "SaveHostPayload";
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple_cat(
        std::tuple{
            field("id", &R::id),
            field("label", &R::label),
            field("group", &R::group),
            field("folderId", &R::folder_id),
        },
        endpoint_fields<R>(),
        std::tuple{
            field("password", &R::password),
            field("clearPassword", &R::clear_password),
            field("privateKeyPath", &R::private_key_path),
            field("passphrase", &R::passphrase),
            field("clearPassphrase", &R::clear_passphrase),
            field("ftpsImplicit", &R::ftps_implicit),
            field("defaultRemoteDir", &R::default_remote_dir),
            field("proxyJump", &R::proxy_jump),
            field("colorTag", &R::color_tag),
        });
};

// An unsaved connection: the endpoint keys and the secrets as entered, with no id, label, folder
// or ProxyJump.
struct QuickConnectConfig {
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    AuthType auth_type = AuthType::password;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    std::optional<bool> ftps_implicit;
};
template <>
struct RecordDecl<QuickConnectConfig> {
    using R = QuickConnectConfig;
    static constexpr std::string_view name = "QuickConnectConfig";
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple_cat(
        endpoint_fields<R>(),
        std::tuple{
            field("password", &R::password),
            field("privateKeyPath", &R::private_key_path),
            field("passphrase", &R::passphrase),
            field("ftpsImplicit", &R::ftps_implicit),
        });
};

// A folder in the library tree; folders come back ordered by sort_order, then name.
struct FolderEntry {
    std::string id;
    std::string name;
    // Null is the top level; deleting a folder moves its children to its own parent_id.
    std::optional<std::string> parent_id;
};
template <>
struct RecordDecl<FolderEntry> {
    using R = FolderEntry;
    static constexpr std::string_view name = "FolderEntry";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("parentId", &R::parent_id),
    };
};

// The two SSH timing settings; save_ssh_preferences passes them through validate_ssh_preferences
// before writing.
struct SshPreferences {
    std::uint16_t keepalive_seconds = 0;
    std::uint16_t connect_timeout_seconds = 0;
};
template <>
struct RecordDecl<SshPreferences> {
    using R = SshPreferences;
    static constexpr std::string_view name = "SshPreferences";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("keepaliveSeconds", &R::keepalive_seconds),
        field("connectTimeoutSeconds", &R::connect_timeout_seconds),
    };
};

} // namespace brackwen
