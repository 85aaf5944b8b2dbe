/*
 * Declares every record and enumeration that crosses the command boundary, plus the code that
 * turns each declaration into both a JSON writer and a reader. A record is a plain struct paired
 * with a RecordDecl specialisation whose fields tuple maps camelCase keys to member pointers.
 * check_record turns that tuple into build-time checks whenever a record is written or read.
 * append_json dispatches on the value's type and recurses through optionals, vectors, variants and
 * nested records, sharing a first flag with append_key so commas fall between keys. Reader<R>
 * hands read_record the key and required arrays and assigns each value to the member at the
 * matching position.
 */
#pragma once

// The records that cross the command boundary. Each record is declared once
// (RecordDecl: its name, and per field the key, the member and how an absent
// value is written); that one declaration drives the reader (arguments), the
// writer (answers, channel messages) and the interface's TypeScript types,
// which tools/gen_records_ts.cpp writes to ui/src/api/records.gen.ts.

#include "core/json_read.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brackwen {

// ---- declarations --------------------------------------------------------

// Which way a record crosses: read from arguments, written in answers, or both.
enum class Crosses { in, out, both };
// How an absent optional value is written: as null, or with its key left out.
enum class WhenAbsent { null, omitted };

// A field's declaration: its JSON key, a pointer to the member it reads and writes, how an empty
// optional is written, and for a text an optional list of allowed values. Type is the member's
// type; the reader uses it to pick json::read, and record_required uses it to decide whether the
// key must be present.
template <class R, class T>
struct Field {
    using Record = R;
    using Type = T;
    std::string_view key;
    // distinct_fields compares these so no member is bound twice; the writer and reader reach the
    // value as r.*member.
    T R::*member;
    // Only matters for an optional member; omits_only_optionals rejects omitted on any other type
    // at build time.
    WhenAbsent absent = WhenAbsent::null;
    // Empty unless the field was built by the array overload of field(); append_json and Reader<R>
    // never consult it.
    std::span<const std::string_view> one_of{}; // a text's only values, for the interface's type
};

// Deduces R and T from the member pointer, so field("port", &R::port) yields Field<R,
// std::uint16_t> with no template arguments written out.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, WhenAbsent absent = WhenAbsent::null) {
    return {key, member, absent, {}};
}
// Overload for a text limited to listed values, as in StatusEvent's state; absent is fixed at
// null. The span refers to the array passed in, so that array must outlive the declaration, which
// is why the value lists are inline constexpr arrays at namespace scope.
template <class R, std::size_t N>
constexpr Field<R, std::string> field(std::string_view key, std::string R::*member,
                                      const std::array<std::string_view, N>& one_of) {
    return {key, member, WhenAbsent::null, one_of};
}

// Specialised once per record: name, crosses, fields (a tuple in key order),
// and for an alternative of a tagged union its tag.
template <class R>
struct RecordDecl;
// Specialised once per enumeration: name, texts in value order, whether it is read.
template <class E>
struct EnumDecl;

// A type counts as declared once its RecordDecl has a fields member; append_json dispatches on
// this, and ReadRecord builds on it.
template <class R>
concept DeclaredRecord = requires { RecordDecl<R>::fields; };
template <class E>
concept DeclaredEnum = requires { EnumDecl<E>::texts; };
// Records declared in or both get a Reader; out-only ones such as HostEntry match no Reader
// specialisation declared here.
template <class R>
concept ReadRecord = DeclaredRecord<R> && RecordDecl<R>::crosses != Crosses::out;

namespace detail {

// Calls f once per field in tuple order, passing the index as an integral_constant so the callee
// can use it at build time or compare it as a runtime number, as Reader<R> does.
template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

// Taking this function's address in check_record instantiates it, and a structured binding only
// compiles when the struct has exactly N non-static data members, so the number of declared fields
// must equal the number of members. The binding names skip r because r names the parameter. With N
// of 0 no binding is tried, so an empty record such as StartupReady is not counted.
template <std::size_t N, class R>
void bind_every_member(R& r) {
    // Compiles only when the record has exactly N members: a member without a
    // field (or a field too many) stops the build here.
    // clang-format off
    if constexpr (N == 1) { [[maybe_unused]] auto& [a] = r; }
    else if constexpr (N == 2) { [[maybe_unused]] auto& [a, b] = r; }
    else if constexpr (N == 3) { [[maybe_unused]] auto& [a, b, c] = r; }
    else if constexpr (N == 4) { [[maybe_unused]] auto& [a, b, c, d] = r; }
    else if constexpr (N == 5) { [[maybe_unused]] auto& [a, b, c, d, e] = r; }
    else if constexpr (N == 6) { [[maybe_unused]] auto& [a, b, c, d, e, f] = r; }
    else if constexpr (N == 7) { [[maybe_unused]] auto& [a, b, c, d, e, f, g] = r; }
    else if constexpr (N == 8) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h] = r; }
    else if constexpr (N == 9) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i] = r; }
    else if constexpr (N == 10) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j] = r; }
    else if constexpr (N == 11) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k] = r; }
    else if constexpr (N == 12) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r; }
    else if constexpr (N == 13) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = r; }
    else if constexpr (N == 14) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = r; }
    else if constexpr (N == 15) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o] = r; }
    else if constexpr (N == 16) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = r; }
    else if constexpr (N == 17) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q] = r; }
    else if constexpr (N == 18) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s] = r; }
    else if constexpr (N == 19) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s, t] = r; }
    else if constexpr (N == 20) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s, t, u] = r; }
    else static_assert(N == 0, "records of more than 20 fields need a longer binding here");
    // clang-format on
}

// Compares every ordered pair of fields, N squared calls in all, and clears ok when two share a
// key or, where their member pointers have the same type, the same member. Members of different
// types are distinct anyway, so those pairs only compare keys.
template <class Tuple, std::size_t... I>
constexpr bool distinct_fields(const Tuple& t, std::index_sequence<I...>) {
    bool ok = true;
    // (A record without fields uses neither lambda.)
    [[maybe_unused]] auto pair = [&](const auto& a, const auto& b, bool same_index) {
        // Skips a field's comparison with itself, which would always match.
        if (same_index) return;
        if (a.key == b.key) ok = false;
        // if constexpr keeps the comparison out of instantiation for pointers of different member
        // types, where == would not compile.
        if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>)
            if (a.member == b.member) ok = false;
    };
    // For field a at index ia, pairs it with each field of the tuple; the fold on the next line
    // runs this for every a.
    [[maybe_unused]] auto row = [&](const auto& a, std::size_t ia) { ((pair(a, std::get<I>(t), ia == I)), ...); };
    ((row(std::get<I>(t), I)), ...);
    // check_record evaluates this in a constant expression, so a false result becomes a build
    // error rather than a runtime one.
    return ok;
}

// A key passes when it starts with a lowercase ASCII letter and holds only ASCII letters and
// digits: "sha256" and "hostPort" pass, "HostPort" fails on its first byte and "host_port" on the
// underscore. append_key relies on this to write keys without escaping.
constexpr bool camel_case(std::string_view key) {
    if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

template <class Tuple, std::size_t... I>
constexpr bool camel_keys(const Tuple& t, std::index_sequence<I...>) {
    // Folds with &&, so one bad key fails the whole record; a record with no fields yields true.
    return (camel_case(std::get<I>(t).key) && ...);
}

// Holds unless a field is marked omitted while its member is not optional; field("port", &R::port,
// WhenAbsent::omitted) would be rejected because a uint16_t always has a value.
template <class T>
constexpr bool omittable(const T& f) {
    return f.absent == WhenAbsent::null || json::is_optional<typename T::Type>;
}
template <class Tuple, std::size_t... I>
constexpr bool omits_only_optionals(const Tuple& t, std::index_sequence<I...>) {
    return (omittable(std::get<I>(t)) && ...);
}

} // namespace detail

// The key that names an alternative of a tagged union: "type" unless declared.
template <DeclaredRecord R>
constexpr std::string_view tag_key() {
    // StartupReady and StartupRecovery declare "status", giving {"status":"ready"}; session events
    // fall back to "type".
    if constexpr (requires { RecordDecl<R>::tag_key; })
        return RecordDecl<R>::tag_key;
    else
        return "type";
}

// The number of entries in the record's fields tuple, zero for StartupReady.
template <DeclaredRecord R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordDecl<R>::fields)>>;

// What the declaration promises and the compiler holds it to.
template <DeclaredRecord R>
constexpr bool check_record() {
    // Bound by reference to the static constexpr tuple so the checks below can read it in constant
    // expressions.
    constexpr auto& fields = RecordDecl<R>::fields;
    constexpr auto seq = std::make_index_sequence<field_count<R>>{};
    // These assertions fire when check_record<R> is first instantiated, which append_fields and
    // Reader<R>::read both force, so any record that is ever written or read is checked.
    static_assert(detail::distinct_fields(fields, seq), "each key and member of a record is declared once");
    static_assert(detail::camel_keys(fields, seq), "record keys are camelCase");
    static_assert(detail::omits_only_optionals(fields, seq), "only an optional value can be left out");
    (void)&detail::bind_every_member<field_count<R>, R>;
    // Returns true so callers can wrap it in static_assert or fold it over a tuple of records.
    return true;
}

// ---- enumerations --------------------------------------------------------

enum class HostProtocol { ssh, ftp, ftps };
// Each enumeration is paired with an EnumDecl whose texts are indexed by the enumerator's value,
// so enumerators and texts must stay in the same order.
enum class AuthType { password, key, agent, interactive };
enum class TransferDirection { upload, download };
// Texts are camelCase where an enumerator has an underscore: host_key, value 4, is written
// "hostKey".
enum class ConnectionStage { dns, tcp, tunnel, handshake, host_key, authentication, authenticated, terminal };
enum class TransferStatus { queued, running, completed, failed, cancelled };
enum class ProfileImportFormat { open_ssh, putty, xshell, cloud_aws, cloud_digital_ocean, cloud_azure };
enum class ProfileImportFileReason { unreadable, unsupported, xshell_archive, unsafe_config };
enum class ProfileImportHostStatus { ready, existing, conflict };

template <>
struct EnumDecl<HostProtocol> {
    static constexpr std::string_view name = "HostProtocol";
    static constexpr std::array<std::string_view, 3> texts{"ssh", "ftp", "ftps"};
    // read set to true gives the enumeration a Reader; of those declared here only HostProtocol,
    // AuthType and TransferDirection set it.
    static constexpr bool read = true;
};
template <>
struct EnumDecl<AuthType> {
    static constexpr std::string_view name = "AuthType";
    static constexpr std::array<std::string_view, 4> texts{"password", "key", "agent", "interactive"};
    static constexpr bool read = true;
};
template <>
struct EnumDecl<TransferDirection> {
    static constexpr std::string_view name = "TransferDirection";
    static constexpr std::array<std::string_view, 2> texts{"upload", "download"};
    static constexpr bool read = true;
};
template <>
struct EnumDecl<ConnectionStage> {
    static constexpr std::string_view name = "ConnectionStage";
    static constexpr std::array<std::string_view, 8> texts{
        "dns", "tcp", "tunnel", "handshake", "hostKey", "authentication", "authenticated", "terminal"};
    // Not read: ConnectionStage is used only in RouteEvent, which is declared out.
    static constexpr bool read = false;
};
template <>
struct EnumDecl<TransferStatus> {
    static constexpr std::string_view name = "TransferStatus";
    static constexpr std::array<std::string_view, 5> texts{"queued", "running", "completed", "failed", "cancelled"};
    static constexpr bool read = false;
};

template <>
struct EnumDecl<ProfileImportFormat> {
    static constexpr std::string_view name = "ProfileImportFormat";
    static constexpr std::array<std::string_view, 6> texts{"openSsh",  "putty",           "xshell",
                                                           "cloudAws", "cloudDigitalOcean", "cloudAzure"};
    static constexpr bool read = false;
};
template <>
struct EnumDecl<ProfileImportFileReason> {
    static constexpr std::string_view name = "ProfileImportFileReason";
    static constexpr std::array<std::string_view, 4> texts{"unreadable", "unsupported", "xshellArchive",
                                                           "unsafeConfig"};
    static constexpr bool read = false;
};
template <>
struct EnumDecl<ProfileImportHostStatus> {
    static constexpr std::string_view name = "ProfileImportHostStatus";
    static constexpr std::array<std::string_view, 3> texts{"ready", "existing", "conflict"};
    static constexpr bool read = false;
};

// The enumerator's underlying value indexes texts directly, so v must be one of the declared
// enumerators: TransferStatus::failed has value 3 and gives "failed".
template <DeclaredEnum E>
constexpr std::string_view to_text(E v) {
    return EnumDecl<E>::texts[static_cast<std::size_t>(v)];
}

// ---- records -------------------------------------------------------------

struct HostEntry {
    // Members follow the same order as the fields below; bind_every_member checks only their
    // count, not their order.
    std::string id;
    std::string label;
    std::string group;
    // Written as null when absent, since every optional field of HostEntry keeps the default
    // WhenAbsent::null.
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    // 22 only when the struct is default-built; the writer sends whatever the caller stored.
    std::uint16_t port = 22;
    std::string username;
    AuthType auth_type = AuthType::password;
    bool has_password = false;
    std::optional<std::string> private_key_path;
    bool has_passphrase = false;
    bool ftps_implicit = false;
    std::optional<std::string> default_remote_dir;
    std::optional<std::string> proxy_jump;
    std::string color_tag;
    std::optional<std::string> last_connected_at;
};
template <>
struct RecordDecl<HostEntry> {
    using R = HostEntry;
    static constexpr std::string_view name = "HostEntry";
    // Written only, so HostEntry never goes through Reader<R> or json::read.
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("label", &R::label),
        field("group", &R::group),
        field("folderId", &R::folder_id),
        field("protocol", &R::protocol),
        field("host", &R::host),
        field("port", &R::port),
        field("username", &R::username),
        field("authType", &R::auth_type),
        field("hasPassword", &R::has_password),
        field("privateKeyPath", &R::private_key_path),
        field("hasPassphrase", &R::has_passphrase),
        field("ftpsImplicit", &R::ftps_implicit),
        field("defaultRemoteDir", &R::default_remote_dir),
        field("proxyJump", &R::proxy_jump),
        field("colorTag", &R::color_tag),
        field("lastConnectedAt", &R::last_connected_at),
    };
};

// Required keys are the ones whose member is not optional; they are
// reported missing in key order.
struct SaveHostPayload {
    // Optional members, id included, are not required keys according to record_required.
    std::optional<std::string> id;
    std::string label;
    std::string group;
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    // Starts at 0 rather than 22, but port is a required key, so a successful read takes it from
    // the arguments.
    std::uint16_t port = 0;
    std::string username;
    AuthType auth_type = AuthType::password;
    std::optional<std::string> password;
    // optional<bool> lets an absent key be told apart from an explicit false.
    std::optional<bool> clear_password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    std::optional<bool> clear_passphrase;
    std::optional<bool> ftps_implicit;
    std::optional<std::string> default_remote_dir;
    std::optional<std::string> proxy_jump;
    // A plain string, so colorTag is a required key when this payload is read.
    std::string color_tag;
};
template <>
struct RecordDecl<SaveHostPayload> {
    using R = SaveHostPayload;
    static constexpr std::string_view name = "SaveHostPayload";
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("label", &R::label),
        field("group", &R::group),
        field("folderId", &R::folder_id),
        field("protocol", &R::protocol),
        field("host", &R::host),
        field("port", &R::port),
        field("username", &R::username),
        field("authType", &R::auth_type),
        field("password", &R::password),
        field("clearPassword", &R::clear_password),
        field("privateKeyPath", &R::private_key_path),
        field("passphrase", &R::passphrase),
        field("clearPassphrase", &R::clear_passphrase),
        field("ftpsImplicit", &R::ftps_implicit),
        field("defaultRemoteDir", &R::default_remote_dir),
        field("proxyJump", &R::proxy_jump),
        field("colorTag", &R::color_tag),
    };
};

// Read like SaveHostPayload but without an id or stored-host fields; its required keys are
// protocol, host, port, username and authType.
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
    static constexpr auto fields = std::tuple{
        field("protocol", &R::protocol),
        field("host", &R::host),
        field("port", &R::port),
        field("username", &R::username),
        field("authType", &R::auth_type),
        field("password", &R::password),
        field("privateKeyPath", &R::private_key_path),
        field("passphrase", &R::passphrase),
        field("ftpsImplicit", &R::ftps_implicit),
    };
};

struct FolderEntry {
    std::string id;
    std::string name;
    // Not required when read; written as null when absent.
    std::optional<std::string> parent_id;
};
template <>
struct RecordDecl<FolderEntry> {
    using R = FolderEntry;
    static constexpr std::string_view name = "FolderEntry";
    // both: the same declaration drives its answers and its reading from arguments.
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("parentId", &R::parent_id),
    };
};

struct SshPreferences {
    // uint16_t caps both at 65535.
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

struct AiChatMessage {
    // A plain string with no one_of list, so any text is accepted and written.
    std::string role;
    std::string content;
};
template <>
struct RecordDecl<AiChatMessage> {
    using R = AiChatMessage;
    static constexpr std::string_view name = "AiChatMessage";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("role", &R::role),
        field("content", &R::content),
    };
};

// SessionEvent: a union tagged by "type", which is written first.
inline constexpr std::array<std::string_view, 4> session_states{"connecting", "connected", "closed", "error"};

// With only state set, this writes {"type":"status","state":"closed","message":null}: the tag
// comes first, message is written as null and retryable is left out.
struct StatusEvent {
    std::string state;
    std::optional<std::string> message;
    std::optional<bool> retryable;
};
template <>
struct RecordDecl<StatusEvent> {
    using R = StatusEvent;
    static constexpr std::string_view name = "StatusEvent";
    // The value written under tag_key, here "type", before any field.
    static constexpr std::string_view tag = "status";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("state", &R::state, session_states),
        field("message", &R::message),
        field("retryable", &R::retryable, WhenAbsent::omitted),
    };
};

struct DataEvent {
    // Each byte is an unsigned number, so it is written as one: the bytes of "hi" give
    // {"type":"data","bytes":[104,105]}.
    std::vector<std::uint8_t> bytes;
};
template <>
struct RecordDecl<DataEvent> {
    static constexpr std::string_view name = "DataEvent";
    static constexpr std::string_view tag = "data";
    static constexpr Crosses crosses = Crosses::out;
    // Names DataEvent directly because this declaration has no R alias.
    static constexpr auto fields = std::tuple{field("bytes", &DataEvent::bytes)};
};

struct RouteEvent {
    // Written as its text, such as "hostKey", through to_text.
    ConnectionStage stage = ConnectionStage::dns;
    std::string host;
    std::uint16_t port = 0;
    // hop and total are uint64_t and are written as exact decimal integers by append_unsigned.
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
};
template <>
struct RecordDecl<RouteEvent> {
    using R = RouteEvent;
    static constexpr std::string_view name = "RouteEvent";
    static constexpr std::string_view tag = "sshRoute";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("stage", &R::stage), field("host", &R::host), field("port", &R::port),
        field("hop", &R::hop),     field("total", &R::total),
    };
};

using SessionEvent = std::variant<StatusEvent, DataEvent, RouteEvent>;
// The union's name for the interface's types; a variant has no RecordDecl of its own.
inline constexpr std::string_view session_event_name = "SessionEvent";

// The only values HostKeyChallenge's status may take, passed to field() as its one_of list.
inline constexpr std::array<std::string_view, 2> challenge_statuses{"unknown", "mismatch"};

struct HostKeyChallenge {
    std::string status;
    std::string host_port;
    std::string algorithm;
    std::string fingerprint;
    // Written as null when absent, unlike hop and total, which are dropped.
    std::optional<std::string> expected_fingerprint;
    // With WhenAbsent::omitted on both, a challenge that has no hop carries neither a "hop" nor a
    // "total" key.
    std::optional<std::uint64_t> hop;
    std::optional<std::uint64_t> total;
};
template <>
struct RecordDecl<HostKeyChallenge> {
    using R = HostKeyChallenge;
    static constexpr std::string_view name = "HostKeyChallenge";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("status", &R::status, challenge_statuses),
        field("hostPort", &R::host_port),
        field("algorithm", &R::algorithm),
        field("fingerprint", &R::fingerprint),
        field("expectedFingerprint", &R::expected_fingerprint),
        field("hop", &R::hop, WhenAbsent::omitted),
        field("total", &R::total, WhenAbsent::omitted),
    };
};

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    // append_unsigned prints the integer exactly, so a large size keeps every digit in the text.
    std::uint64_t size = 0;
    std::optional<std::string> modified;
    std::optional<std::string> permissions;
};
template <>
struct RecordDecl<FileEntry> {
    using R = FileEntry;
    static constexpr std::string_view name = "FileEntry";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("name", &R::name),         field("path", &R::path),         field("isDir", &R::is_dir),
        field("size", &R::size),         field("modified", &R::modified), field("permissions", &R::permissions),
    };
};

struct TransferProgress {
    std::string task_id;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t speed_bytes_per_sec = 0;
    // Written by its text, such as "running".
    TransferStatus status = TransferStatus::queued;
    // Written as null when there is no error.
    std::optional<std::string> error;
};
template <>
struct RecordDecl<TransferProgress> {
    using R = TransferProgress;
    static constexpr std::string_view name = "TransferProgress";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("taskId", &R::task_id),
        field("bytesTransferred", &R::bytes_transferred),
        field("totalBytes", &R::total_bytes),
        field("speedBytesPerSec", &R::speed_bytes_per_sec),
        field("status", &R::status),
        field("error", &R::error),
    };
};

struct Socks5ProxyInfo {
    std::string id;
    std::uint16_t local_port = 0;
    // lastError is always present in the output, null when empty.
    std::optional<std::string> last_error;
};
template <>
struct RecordDecl<Socks5ProxyInfo> {
    using R = Socks5ProxyInfo;
    static constexpr std::string_view name = "Socks5ProxyInfo";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("localPort", &R::local_port),
        field("lastError", &R::last_error),
    };
};

struct LocalForwardInfo {
    std::string id;
    std::uint16_t local_port = 0;
    std::string remote_host;
    std::uint16_t remote_port = 0;
    std::optional<std::string> last_error;
};
template <>
struct RecordDecl<LocalForwardInfo> {
    using R = LocalForwardInfo;
    static constexpr std::string_view name = "LocalForwardInfo";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("localPort", &R::local_port),
        field("remoteHost", &R::remote_host),
        field("remotePort", &R::remote_port),
        field("lastError", &R::last_error),
    };
};

struct ServerMetricsSample {
    // Every counter is a uint64_t written as an exact decimal integer.
    std::uint64_t cpu_total_ticks = 0;
    std::uint64_t cpu_idle_ticks = 0;
    std::uint64_t memory_total_bytes = 0;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t disk_total_bytes = 0;
    std::uint64_t disk_used_bytes = 0;
};
template <>
struct RecordDecl<ServerMetricsSample> {
    using R = ServerMetricsSample;
    static constexpr std::string_view name = "ServerMetricsSample";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("cpuTotalTicks", &R::cpu_total_ticks),       field("cpuIdleTicks", &R::cpu_idle_ticks),
        field("memoryTotalBytes", &R::memory_total_bytes), field("memoryUsedBytes", &R::memory_used_bytes),
        field("diskTotalBytes", &R::disk_total_bytes),     field("diskUsedBytes", &R::disk_used_bytes),
    };
};

struct TmuxSessionInfo {
    std::string id; // as tmux printed it, such as "$3"
    std::string name;
};
template <>
struct RecordDecl<TmuxSessionInfo> {
    using R = TmuxSessionInfo;
    static constexpr std::string_view name = "TmuxSessionInfo";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
    };
};

struct RemoteFilesConnection {
    // Both members are plain strings, so both keys are always written; required-ness only matters
    // to the reader, and this record is out only.
    std::string conn_id;
    std::string initial_dir;
};
template <>
struct RecordDecl<RemoteFilesConnection> {
    using R = RemoteFilesConnection;
    static constexpr std::string_view name = "RemoteFilesConnection";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("connId", &R::conn_id),
        field("initialDir", &R::initial_dir),
    };
};

struct UpdateCheckResult {
    bool has_update = false;
    std::string current_version;
    std::string latest_version;
    // Optional texts in this record become null, never missing keys, since no field is marked
    // omitted.
    std::optional<std::string> pub_date;
    bool mandatory = false;
    std::string notes;
    std::optional<std::string> notes_en;
    std::optional<std::string> download_url;
    // "sha256" passes camel_case because digits may follow the first letter.
    std::optional<std::string> sha256;
    std::optional<std::string> homepage;
    std::string platform_key;
    std::string manifest_url;
};
template <>
struct RecordDecl<UpdateCheckResult> {
    using R = UpdateCheckResult;
    static constexpr std::string_view name = "UpdateCheckResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("hasUpdate", &R::has_update),
        field("currentVersion", &R::current_version),
        field("latestVersion", &R::latest_version),
        field("pubDate", &R::pub_date),
        field("mandatory", &R::mandatory),
        field("notes", &R::notes),
        field("notesEn", &R::notes_en),
        field("downloadUrl", &R::download_url),
        field("sha256", &R::sha256),
        field("homepage", &R::homepage),
        field("platformKey", &R::platform_key),
        field("manifestUrl", &R::manifest_url),
    };
};

struct UpdateProgress {
    std::uint64_t downloaded_bytes = 0;
    // An unknown total is written as null.
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint32_t> percent; // 0 to 100, a whole number
    std::string stage;
};
template <>
struct RecordDecl<UpdateProgress> {
    using R = UpdateProgress;
    static constexpr std::string_view name = "UpdateProgress";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("downloadedBytes", &R::downloaded_bytes),
        field("totalBytes", &R::total_bytes),
        field("percent", &R::percent),
        field("stage", &R::stage),
    };
};

struct AiChatResult {
    std::string content;
    // Written as null when there is no reasoning.
    std::optional<std::string> reasoning;
    std::string model;
};
template <>
struct RecordDecl<AiChatResult> {
    using R = AiChatResult;
    static constexpr std::string_view name = "AiChatResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("content", &R::content),
        field("reasoning", &R::reasoning),
        field("model", &R::model),
    };
};

struct SshAuthPromptQuestion {
    std::string text;
    // Written as true or false because the bool branch of append_json comes before the unsigned
    // one.
    bool echo = false;
};
template <>
struct RecordDecl<SshAuthPromptQuestion> {
    using R = SshAuthPromptQuestion;
    static constexpr std::string_view name = "SshAuthPromptQuestion";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{field("text", &R::text), field("echo", &R::echo)};
};

// What one round shows: the hop being authenticated and the server's texts.
struct SshAuthPromptRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    // hop and total start at 1 rather than 0 unless the caller sets them.
    std::uint64_t hop = 1;
    std::uint64_t total = 1;
    std::string name;
    std::string instructions;
    // A vector of declared records, written as an array of objects without tags, such as
    // [{"text":"Password: ","echo":false}].
    std::vector<SshAuthPromptQuestion> prompts;
};
template <>
struct RecordDecl<SshAuthPromptRequest> {
    using R = SshAuthPromptRequest;
    static constexpr std::string_view name = "SshAuthPromptRequest";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("host", &R::host),   field("port", &R::port),
        field("username", &R::username), field("hop", &R::hop),
        field("total", &R::total), field("name", &R::name),
        field("instructions", &R::instructions), field("prompts", &R::prompts),
    };
};

struct GeneratedKeyPair {
    // All four members are plain strings, so every key is always written.
    std::string private_key_path;
    std::string public_key_path;
    std::string public_key;
    std::string fingerprint;
};
template <>
struct RecordDecl<GeneratedKeyPair> {
    using R = GeneratedKeyPair;
    static constexpr std::string_view name = "GeneratedKeyPair";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("privateKeyPath", &R::private_key_path),
        field("publicKeyPath", &R::public_key_path),
        field("publicKey", &R::public_key),
        field("fingerprint", &R::fingerprint),
    };
};

struct BackupImportResult {
    // Counters written as exact decimal integers.
    std::uint64_t folders_imported = 0;
    std::uint64_t hosts_imported = 0;
    std::uint64_t hosts_skipped = 0;
};
template <>
struct RecordDecl<BackupImportResult> {
    using R = BackupImportResult;
    static constexpr std::string_view name = "BackupImportResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("foldersImported", &R::folders_imported),
        field("hostsImported", &R::hosts_imported),
        field("hostsSkipped", &R::hosts_skipped),
    };
};

struct ProfileImportHost {
    std::string label;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> proxy_jump;
    // Written as enumeration texts, such as "openSsh" for open_ssh.
    ProfileImportFormat format = ProfileImportFormat::open_ssh;
    ProfileImportHostStatus status = ProfileImportHostStatus::ready;
};
template <>
struct RecordDecl<ProfileImportHost> {
    using R = ProfileImportHost;
    static constexpr std::string_view name = "ProfileImportHost";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("label", &R::label),       field("host", &R::host),         field("port", &R::port),
        field("username", &R::username), field("proxyJump", &R::proxy_jump), field("format", &R::format),
        field("status", &R::status),
    };
};

struct ProfileImportFileIssue {
    std::string file_name;
    ProfileImportFileReason reason = ProfileImportFileReason::unreadable;
};
template <>
struct RecordDecl<ProfileImportFileIssue> {
    using R = ProfileImportFileIssue;
    static constexpr std::string_view name = "ProfileImportFileIssue";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("fileName", &R::file_name),
        field("reason", &R::reason),
    };
};

struct ProfileImportPreview {
    // Written as null when there is no token.
    std::optional<std::string> token;
    // An empty vector is written as [].
    std::vector<ProfileImportHost> hosts;
    std::vector<ProfileImportFileIssue> files;
    std::uint64_t omitted = 0;
    std::uint64_t ready = 0;
};
template <>
struct RecordDecl<ProfileImportPreview> {
    using R = ProfileImportPreview;
    static constexpr std::string_view name = "ProfileImportPreview";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("token", &R::token),     field("hosts", &R::hosts), field("files", &R::files),
        field("omitted", &R::omitted), field("ready", &R::ready),
    };
};

struct ProfileImportResult {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
};
template <>
struct RecordDecl<ProfileImportResult> {
    using R = ProfileImportResult;
    static constexpr std::string_view name = "ProfileImportResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("imported", &R::imported),
        field("skipped", &R::skipped),
    };
};

// The start-up check's answer: {"status":"ready"}, or a recovery with its reason.
enum class RecoveryReason { data_directory, vault_key, storage };
template <>
struct EnumDecl<RecoveryReason> {
    static constexpr std::string_view name = "RecoveryReason";
    // RecoveryReason::vault_key has value 1 and gives "vaultKey".
    static constexpr std::array<std::string_view, 3> texts{"dataDirectory", "vaultKey", "storage"};
    static constexpr bool read = false;
};

// An empty record: only its tag is written, giving {"status":"ready"}; distinct_fields uses
// neither lambda and bind_every_member binds nothing.
struct StartupReady {};
template <>
struct RecordDecl<StartupReady> {
    static constexpr std::string_view name = "StartupReady";
    static constexpr std::string_view tag_key = "status";
    static constexpr std::string_view tag = "ready";
    static constexpr Crosses crosses = Crosses::out;
    // An empty tuple gives field_count 0 and an empty index sequence, so append_fields writes
    // nothing.
    static constexpr auto fields = std::tuple{};
};

// Written as {"status":"recovery","reason":"vaultKey"}, with "dataDirectory" added only when the
// path is set.
struct StartupRecovery {
    RecoveryReason reason = RecoveryReason::storage;
    std::optional<std::string> data_directory; // when known
};
template <>
struct RecordDecl<StartupRecovery> {
    using R = StartupRecovery;
    static constexpr std::string_view name = "StartupRecovery";
    static constexpr std::string_view tag_key = "status";
    static constexpr std::string_view tag = "recovery";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("reason", &R::reason),
        field("dataDirectory", &R::data_directory, WhenAbsent::omitted),
    };
};

using StartupStatus = std::variant<StartupReady, StartupRecovery>;
// Name of the variant for the interface's types, as session_event_name names SessionEvent.
inline constexpr std::string_view startup_status_name = "StartupStatus";

// Every declared record and enumeration, in the order the interface's types are written.
using DeclaredEnums = std::tuple<HostProtocol, AuthType, TransferDirection, ConnectionStage, TransferStatus,
                                 ProfileImportFormat, ProfileImportFileReason, ProfileImportHostStatus,
                                 RecoveryReason>;
using DeclaredRecords =
    std::tuple<HostEntry, SaveHostPayload, QuickConnectConfig, FolderEntry, SshPreferences, AiChatMessage,
               HostKeyChallenge, FileEntry, TransferProgress, Socks5ProxyInfo, LocalForwardInfo, ServerMetricsSample,
               RemoteFilesConnection, UpdateCheckResult, UpdateProgress, AiChatResult, SshAuthPromptQuestion,
               SshAuthPromptRequest, GeneratedKeyPair, BackupImportResult, ProfileImportHost,
               ProfileImportFileIssue, ProfileImportPreview, ProfileImportResult, TmuxSessionInfo>;

// ---- writing -------------------------------------------------------------

namespace json {

// Compact JSON text already written, answered as it is.
struct Text {
    // Held as text; answer() fills it from write_json so it is not parsed again.
    std::string json;
};

// Appends a JSON string: only the quote, the backslash and controls are
// escaped; invalid UTF-8 is replaced rather than failing.
void append_string(std::string& out, std::string_view s);
// to_chars into a 24-byte buffer, which holds the 20 digits of the largest uint64_t; narrower
// unsigned members widen to uint64_t at the call.
void append_unsigned(std::string& out, std::uint64_t v);
// Goes through json::Out and dump, so doubles take that library's number formatting.
void append_double(std::string& out, double v);

} // namespace json

namespace detail {
// Traits that let append_json and to_json recognise vectors and variants of any element types.
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_variant = false;
template <class... T>
inline constexpr bool is_variant<std::variant<T...>> = true;

// The first key of an object gets no comma and every later one is preceded by one: starting with
// first true, "id" then "label" give "id": followed by ,"label":. The key is copied unescaped,
// which holds because check_record requires camelCase keys and the tag keys are fixed words.
inline void append_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key; // camelCase, nothing to escape
    out += "\":";
}
} // namespace detail

template <class T>
void append_json(std::string& out, const T& v);

// Writes only the fields, without braces, and shares first with the caller, so keys written before
// it, such as a tag or write_auth_prompt's id, still get their commas right.
template <DeclaredRecord R>
void append_fields(std::string& out, const R& r, bool& first) {
    // Forces check_record for every record that is ever written.
    static_assert(check_record<R>());
    detail::for_each_field(
        RecordDecl<R>::fields,
        [&](auto, const auto& f) {
            const auto& value = r.*f.member;
            // An empty optional marked WhenAbsent::omitted returns before append_key, so neither
            // its key nor a comma appears.
            if constexpr (json::is_optional<std::remove_cvref_t<decltype(value)>>)
                if (!value && f.absent == WhenAbsent::omitted) return;
            detail::append_key(out, f.key, first);
            append_json(out, value);
        },
        std::make_index_sequence<field_count<R>>{});
}

// Branch order matters: std::is_unsigned_v is true for bool, so the bool test must come first or
// true would be written as 1. Enumerations are not unsigned types and reach the DeclaredEnum
// branch.
template <class T>
void append_json(std::string& out, const T& v) {
    // Exact type match: an optional string goes through the optional branch first and comes back
    // here for its value.
    if constexpr (std::is_same_v<T, std::string>) {
        json::append_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
        json::append_double(out, v);
    } else if constexpr (std::is_unsigned_v<T>) {
        json::append_unsigned(out, v);
    } else if constexpr (DeclaredEnum<T>) {
        // Enumeration texts are written in quotes as they stand.
        out += '"';
        out += to_text(v); // enumeration texts need no escaping
        out += '"';
    } else if constexpr (json::is_optional<T>) {
        // An empty optional reaching here, whether top-level, inside a vector or in a null-absent
        // field, writes null.
        if (v)
            append_json(out, *v);
        else
            out += "null";
    } else if constexpr (detail::is_vector<T>) {
        out += '[';
        // A separate first flag for array items, independent of any enclosing object's key flag.
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
    } else if constexpr (detail::is_variant<T>) {
        // Every alternative of SessionEvent and StartupStatus is a record with a tag, so the tag
        // written first tells the reader which alternative it is.
        std::visit([&](const auto& alternative) { append_json(out, alternative); }, v);
    } else if constexpr (DeclaredRecord<T>) {
        out += '{';
        bool first = true;
        // Only records that declare a tag get the extra key, written before any field.
        if constexpr (requires { RecordDecl<T>::tag; }) {
            detail::append_key(out, tag_key<T>(), first);
            out += '"';
            out += RecordDecl<T>::tag;
            out += '"';
        }
        append_fields(out, v, first);
        out += '}';
    } else {
        // The condition depends on T, so it fires only when a type with no branch is instantiated,
        // such as a signed integer, a float or a std::string_view.
        static_assert(!sizeof(T), "no JSON form declared for this type");
    }
}

// The whole compact JSON text of a value: the command-answer and channel-message form.
template <class T>
std::string write_json(const T& v) {
    std::string out;
    append_json(out, v);
    return out;
}
template <class T>
json::Text answer(const T& v) {
    // Wraps the compact text so it can be answered without parsing it again.
    return json::Text{write_json(v)};
}

// The record as a JSON value, for callers that build on it.
template <class T>
json::Out to_json(const T& v)
    requires(DeclaredRecord<T> || DeclaredEnum<T> || detail::is_variant<T> || detail::is_vector<T> ||
             json::is_optional<T>)
{
    // Builds the value by writing the text and parsing it back, so it matches what write_json
    // sends.
    return json::Out::parse(write_json(v));
}

// The "ssh-auth-prompt" payload: the prompt's id, then the request's keys.
std::string write_auth_prompt(const std::string& id, const SshAuthPromptRequest& request);
// Parses the prompt payload, whose text puts the "id" key before the request's own keys.
inline json::Out to_json(const std::string& id, const SshAuthPromptRequest& request) {
    return json::Out::parse(write_auth_prompt(id, request));
}

// Compact JSON text; invalid UTF-8 in texts is replaced rather than failing.
std::string dump(const json::Out& v);
// A session event goes straight through write_json: the variant picks the alternative and its tag,
// with no json::Out in between.
inline std::string dump(const SessionEvent& event) { return write_json(event); }

// ---- reading -------------------------------------------------------------

namespace detail {
// Keys in field order, so position i here names the same field as index i in the fields tuple.
template <DeclaredRecord R, std::size_t... I>
constexpr auto record_keys(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordDecl<R>::fields).key...};
}
// true where a field's member type is not optional; for FolderEntry this is {true, true, false}.
template <DeclaredRecord R, std::size_t... I>
constexpr auto record_required(std::index_sequence<I...>) {
    using Fields = std::remove_cvref_t<decltype(RecordDecl<R>::fields)>;
    return std::array<bool, sizeof...(I)>{
        !json::is_optional<typename std::tuple_element_t<I, Fields>::Type>...};
}
} // namespace detail

} // namespace brackwen

namespace brackwen::json {

// Only enumerations with read set get a Reader. read_variant gives the position of the matched
// text, and the cast turns it back into the enumerator because texts follow value order: "agent"
// is position 2, AuthType::agent.
template <DeclaredEnum E>
    requires(EnumDecl<E>::read)
struct Reader<E> {
    static E read(const Value& v) { return static_cast<E>(read_variant(v, EnumDecl<E>::texts)); }
};

template <ReadRecord R>
struct Reader<R> {
    // Starts from a value-initialised record, so a member that is never assigned keeps its
    // declared default, such as port 0 in SaveHostPayload.
    static R read(const Value& v) {
        static_assert(check_record<R>());
        constexpr auto seq = std::make_index_sequence<field_count<R>>{};
        // static constexpr so keys and required are built once per record type at build time
        // rather than on each call.
        static constexpr auto keys = detail::record_keys<R>(seq);
        static constexpr auto required = detail::record_required<R>(seq);
        R r{};
        // The callback takes a position in keys and its value; the inner walk compares that
        // position with every field's index and assigns the one match through json::read of that
        // field's type, so each key costs field_count comparisons.
        read_record(v, RecordDecl<R>::name, keys, required, [&r](std::size_t i, const Value& value) {
            detail::for_each_field(
                RecordDecl<R>::fields,
                [&](auto index, const auto& f) {
                    if (index == i) r.*f.member = json::read<typename std::remove_cvref_t<decltype(f)>::Type>(value);
                },
                std::make_index_sequence<field_count<R>>{});
        });
        return r;
    }
};

} // namespace brackwen::json
