#pragma once

// The records that cross the command boundary: each declared once with its
// reader (arguments) and writer (answers, channel messages).

#include "core/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brackwen {

enum class HostProtocol { ssh, ftp, ftps };
enum class AuthType { password, key, agent, interactive };
enum class TransferDirection { upload, download };
enum class ConnectionStage { dns, tcp, tunnel, handshake, host_key, authentication, authenticated, terminal };
enum class TransferStatus { queued, running, completed, failed, cancelled };

std::string_view to_text(HostProtocol v);
std::string_view to_text(AuthType v);
std::string_view to_text(TransferDirection v);
std::string_view to_text(ConnectionStage v);
std::string_view to_text(TransferStatus v);

struct HostEntry {
    std::string id;
    std::string label;
    std::string group;
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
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

struct SaveHostPayload {
    std::optional<std::string> id;
    std::string label;
    std::string group;
    std::optional<std::string> folder_id;
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    AuthType auth_type = AuthType::password;
    std::optional<std::string> password;
    std::optional<bool> clear_password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    std::optional<bool> clear_passphrase;
    std::optional<bool> ftps_implicit;
    std::optional<std::string> default_remote_dir;
    std::optional<std::string> proxy_jump;
    std::string color_tag;
};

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

struct FolderEntry {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
};

struct SshPreferences {
    std::uint16_t keepalive_seconds = 0;
    std::uint16_t connect_timeout_seconds = 0;
};

struct AiChatMessage {
    std::string role;
    std::string content;
};

struct StatusEvent {
    std::string state; // "connecting", "connected", "closed", "error"
    std::optional<std::string> message;
    std::optional<bool> retryable; // key left out when absent
};
struct DataEvent {
    std::vector<std::uint8_t> bytes;
};
struct RouteEvent {
    ConnectionStage stage = ConnectionStage::dns;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
};
using SessionEvent = std::variant<StatusEvent, DataEvent, RouteEvent>;

struct HostKeyChallenge {
    std::string status; // "unknown" or "mismatch"
    std::string host_port;
    std::string algorithm;
    std::string fingerprint;
    std::optional<std::string> expected_fingerprint;
    std::optional<std::uint64_t> hop;   // key left out when absent
    std::optional<std::uint64_t> total; // key left out when absent
};

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::string> modified;
    std::optional<std::string> permissions;
};

struct TransferProgress {
    std::string task_id;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t speed_bytes_per_sec = 0;
    TransferStatus status = TransferStatus::queued;
    std::optional<std::string> error;
};

struct Socks5ProxyInfo {
    std::string id;
    std::uint16_t local_port = 0;
    std::optional<std::string> last_error;
};

struct LocalForwardInfo {
    std::string id;
    std::uint16_t local_port = 0;
    std::string remote_host;
    std::uint16_t remote_port = 0;
    std::optional<std::string> last_error;
};

struct ServerMetricsSample {
    std::uint64_t cpu_total_ticks = 0;
    std::uint64_t cpu_idle_ticks = 0;
    std::uint64_t memory_total_bytes = 0;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t disk_total_bytes = 0;
    std::uint64_t disk_used_bytes = 0;
};

struct RemoteFilesConnection {
    std::string conn_id;
    std::string initial_dir;
};

struct UpdateCheckResult {
    bool has_update = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> pub_date;
    bool mandatory = false;
    std::optional<std::string> notes;
    std::optional<std::string> notes_en;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> homepage;
    std::optional<std::string> platform_key;
    std::optional<std::string> manifest_url;
};

struct UpdateProgress {
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<double> percent;
    std::string stage;
};

struct AiChatResult {
    std::string content;
    std::optional<std::string> reasoning;
    std::string model;
};

struct SshAuthPromptQuestion {
    std::string text;
    bool echo = false;
};

// What one round shows: the hop being authenticated and the server's texts.
struct SshAuthPromptRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::uint64_t hop = 1;
    std::uint64_t total = 1;
    std::string name;
    std::string instructions;
    std::vector<SshAuthPromptQuestion> prompts;
};

json::Out to_json(const std::string& id, const SshAuthPromptRequest& request); // the "ssh-auth-prompt" payload

// Writers.
json::Out to_json(HostProtocol v);
json::Out to_json(AuthType v);
json::Out to_json(ConnectionStage v);
json::Out to_json(TransferStatus v);
json::Out to_json(const HostEntry& v);
json::Out to_json(const FolderEntry& v);
json::Out to_json(const SshPreferences& v);
json::Out to_json(const SessionEvent& v);
json::Out to_json(const HostKeyChallenge& v);
json::Out to_json(const FileEntry& v);
json::Out to_json(const TransferProgress& v);
json::Out to_json(const Socks5ProxyInfo& v);
json::Out to_json(const LocalForwardInfo& v);
json::Out to_json(const ServerMetricsSample& v);
json::Out to_json(const RemoteFilesConnection& v);
json::Out to_json(const UpdateCheckResult& v);
json::Out to_json(const UpdateProgress& v);
json::Out to_json(const AiChatResult& v);
json::Out to_json(const AiChatMessage& v);

template <class T>
json::Out to_json(const std::vector<T>& list) {
    json::Out out = json::Out::array();
    for (const auto& item : list) out.push_back(to_json(item));
    return out;
}
template <class T>
json::Out to_json(const std::optional<T>& v) {
    return v ? to_json(*v) : json::Out(nullptr);
}

// Compact JSON text; invalid UTF-8 in texts is replaced rather than failing.
std::string dump(const json::Out& v);

// The same text as dump(to_json(event)), written straight for output bytes:
// terminal output is the heaviest traffic and a JSON value per byte is slow.
std::string dump(const SessionEvent& event);

} // namespace brackwen

namespace brackwen::json {

template <>
struct Reader<HostProtocol> {
    static HostProtocol read(const Value& v);
};
template <>
struct Reader<AuthType> {
    static AuthType read(const Value& v);
};
template <>
struct Reader<TransferDirection> {
    static TransferDirection read(const Value& v);
};
template <>
struct Reader<SaveHostPayload> {
    static SaveHostPayload read(const Value& v);
};
template <>
struct Reader<QuickConnectConfig> {
    static QuickConnectConfig read(const Value& v);
};
template <>
struct Reader<FolderEntry> {
    static FolderEntry read(const Value& v);
};
template <>
struct Reader<SshPreferences> {
    static SshPreferences read(const Value& v);
};
template <>
struct Reader<AiChatMessage> {
    static AiChatMessage read(const Value& v);
};

} // namespace brackwen::json
