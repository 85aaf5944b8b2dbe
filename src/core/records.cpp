#include "core/records.hpp"

#include <array>

namespace brackwen {

namespace {

constexpr std::array<std::string_view, 3> protocol_texts{"ssh", "ftp", "ftps"};
constexpr std::array<std::string_view, 4> auth_texts{"password", "key", "agent", "interactive"};
constexpr std::array<std::string_view, 2> direction_texts{"upload", "download"};
constexpr std::array<std::string_view, 8> stage_texts{"dns",           "tcp",           "tunnel",  "handshake",
                                                      "hostKey",       "authentication", "authenticated",
                                                      "terminal"};
constexpr std::array<std::string_view, 5> status_texts{"queued", "running", "completed", "failed", "cancelled"};

json::Out opt(const std::optional<std::string>& v) { return v ? json::Out(*v) : json::Out(nullptr); }

} // namespace

std::string_view to_text(HostProtocol v) { return protocol_texts[static_cast<std::size_t>(v)]; }
std::string_view to_text(AuthType v) { return auth_texts[static_cast<std::size_t>(v)]; }
std::string_view to_text(TransferDirection v) { return direction_texts[static_cast<std::size_t>(v)]; }
std::string_view to_text(ConnectionStage v) { return stage_texts[static_cast<std::size_t>(v)]; }
std::string_view to_text(TransferStatus v) { return status_texts[static_cast<std::size_t>(v)]; }

json::Out to_json(HostProtocol v) { return std::string(to_text(v)); }
json::Out to_json(AuthType v) { return std::string(to_text(v)); }
json::Out to_json(ConnectionStage v) { return std::string(to_text(v)); }
json::Out to_json(TransferStatus v) { return std::string(to_text(v)); }

json::Out to_json(const HostEntry& v) {
    json::Out o = json::Out::object();
    o["id"] = v.id;
    o["label"] = v.label;
    o["group"] = v.group;
    o["folderId"] = opt(v.folder_id);
    o["protocol"] = to_json(v.protocol);
    o["host"] = v.host;
    o["port"] = v.port;
    o["username"] = v.username;
    o["authType"] = to_json(v.auth_type);
    o["hasPassword"] = v.has_password;
    o["privateKeyPath"] = opt(v.private_key_path);
    o["hasPassphrase"] = v.has_passphrase;
    o["ftpsImplicit"] = v.ftps_implicit;
    o["defaultRemoteDir"] = opt(v.default_remote_dir);
    o["proxyJump"] = opt(v.proxy_jump);
    o["colorTag"] = v.color_tag;
    o["lastConnectedAt"] = opt(v.last_connected_at);
    return o;
}

json::Out to_json(const FolderEntry& v) {
    json::Out o = json::Out::object();
    o["id"] = v.id;
    o["name"] = v.name;
    o["parentId"] = opt(v.parent_id);
    return o;
}

json::Out to_json(const SshPreferences& v) {
    json::Out o = json::Out::object();
    o["keepaliveSeconds"] = v.keepalive_seconds;
    o["connectTimeoutSeconds"] = v.connect_timeout_seconds;
    return o;
}

json::Out to_json(const SessionEvent& v) {
    json::Out o = json::Out::object();
    if (const auto* s = std::get_if<StatusEvent>(&v)) {
        o["type"] = "status";
        o["state"] = s->state;
        o["message"] = opt(s->message);
        if (s->retryable) o["retryable"] = *s->retryable;
    } else if (const auto* d = std::get_if<DataEvent>(&v)) {
        o["type"] = "data";
        json::Out bytes = json::Out::array();
        bytes.get_ref<json::Out::array_t&>().reserve(d->bytes.size());
        for (auto b : d->bytes) bytes.push_back(b);
        o["bytes"] = std::move(bytes);
    } else {
        const auto& r = std::get<RouteEvent>(v);
        o["type"] = "sshRoute";
        o["stage"] = to_json(r.stage);
        o["host"] = r.host;
        o["port"] = r.port;
        o["hop"] = r.hop;
        o["total"] = r.total;
    }
    return o;
}

json::Out to_json(const HostKeyChallenge& v) {
    json::Out o = json::Out::object();
    o["status"] = v.status;
    o["hostPort"] = v.host_port;
    o["algorithm"] = v.algorithm;
    o["fingerprint"] = v.fingerprint;
    o["expectedFingerprint"] = opt(v.expected_fingerprint);
    if (v.hop) o["hop"] = *v.hop;
    if (v.total) o["total"] = *v.total;
    return o;
}

json::Out to_json(const FileEntry& v) {
    json::Out o = json::Out::object();
    o["name"] = v.name;
    o["path"] = v.path;
    o["isDir"] = v.is_dir;
    o["size"] = v.size;
    o["modified"] = opt(v.modified);
    o["permissions"] = opt(v.permissions);
    return o;
}

json::Out to_json(const TransferProgress& v) {
    json::Out o = json::Out::object();
    o["taskId"] = v.task_id;
    o["bytesTransferred"] = v.bytes_transferred;
    o["totalBytes"] = v.total_bytes;
    o["speedBytesPerSec"] = v.speed_bytes_per_sec;
    o["status"] = to_json(v.status);
    o["error"] = opt(v.error);
    return o;
}

json::Out to_json(const Socks5ProxyInfo& v) {
    json::Out o = json::Out::object();
    o["id"] = v.id;
    o["localPort"] = v.local_port;
    o["lastError"] = opt(v.last_error);
    return o;
}

json::Out to_json(const LocalForwardInfo& v) {
    json::Out o = json::Out::object();
    o["id"] = v.id;
    o["localPort"] = v.local_port;
    o["remoteHost"] = v.remote_host;
    o["remotePort"] = v.remote_port;
    o["lastError"] = opt(v.last_error);
    return o;
}

json::Out to_json(const ServerMetricsSample& v) {
    json::Out o = json::Out::object();
    o["cpuTotalTicks"] = v.cpu_total_ticks;
    o["cpuIdleTicks"] = v.cpu_idle_ticks;
    o["memoryTotalBytes"] = v.memory_total_bytes;
    o["memoryUsedBytes"] = v.memory_used_bytes;
    o["diskTotalBytes"] = v.disk_total_bytes;
    o["diskUsedBytes"] = v.disk_used_bytes;
    return o;
}

json::Out to_json(const RemoteFilesConnection& v) {
    json::Out o = json::Out::object();
    o["connId"] = v.conn_id;
    o["initialDir"] = v.initial_dir;
    return o;
}

json::Out to_json(const UpdateCheckResult& v) {
    json::Out o = json::Out::object();
    o["hasUpdate"] = v.has_update;
    o["currentVersion"] = v.current_version;
    o["latestVersion"] = opt(v.latest_version);
    o["pubDate"] = opt(v.pub_date);
    o["mandatory"] = v.mandatory;
    o["notes"] = opt(v.notes);
    o["notesEn"] = opt(v.notes_en);
    o["downloadUrl"] = opt(v.download_url);
    o["sha256"] = opt(v.sha256);
    o["homepage"] = opt(v.homepage);
    o["platformKey"] = opt(v.platform_key);
    o["manifestUrl"] = opt(v.manifest_url);
    return o;
}

json::Out to_json(const UpdateProgress& v) {
    json::Out o = json::Out::object();
    o["downloadedBytes"] = v.downloaded_bytes;
    o["totalBytes"] = v.total_bytes ? json::Out(*v.total_bytes) : json::Out(nullptr);
    o["percent"] = v.percent ? json::Out(*v.percent) : json::Out(nullptr);
    o["stage"] = v.stage;
    return o;
}

json::Out to_json(const AiChatResult& v) {
    json::Out o = json::Out::object();
    o["content"] = v.content;
    o["reasoning"] = opt(v.reasoning);
    o["model"] = v.model;
    return o;
}

json::Out to_json(const AiChatMessage& v) {
    json::Out o = json::Out::object();
    o["role"] = v.role;
    o["content"] = v.content;
    return o;
}

json::Out to_json(const std::string& id, const SshAuthPromptRequest& r) {
    json::Out o = json::Out::object();
    o["id"] = id;
    o["host"] = r.host;
    o["port"] = r.port;
    o["username"] = r.username;
    o["hop"] = r.hop;
    o["total"] = r.total;
    o["name"] = r.name;
    o["instructions"] = r.instructions;
    json::Out prompts = json::Out::array();
    for (const auto& q : r.prompts) {
        json::Out p = json::Out::object();
        p["text"] = q.text;
        p["echo"] = q.echo;
        prompts.push_back(std::move(p));
    }
    o["prompts"] = std::move(prompts);
    return o;
}

std::string dump(const json::Out& v) { return v.dump(-1, ' ', false, json::Out::error_handler_t::replace); }

std::string dump(const SessionEvent& event) {
    const auto* data = std::get_if<DataEvent>(&event);
    if (!data) return dump(to_json(event));
    static const auto digits = [] {
        std::array<std::string, 256> t;
        for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
        return t;
    }();
    std::string out;
    out.reserve(28 + data->bytes.size() * 4);
    out += R"({"type":"data","bytes":[)";
    bool first = true;
    for (auto b : data->bytes) {
        if (!first) out += ',';
        first = false;
        out += digits[b];
    }
    out += "]}";
    return out;
}

} // namespace brackwen

namespace brackwen::json {

HostProtocol Reader<HostProtocol>::read(const Value& v) {
    return static_cast<HostProtocol>(read_variant(v, protocol_texts));
}
AuthType Reader<AuthType>::read(const Value& v) { return static_cast<AuthType>(read_variant(v, auth_texts)); }
TransferDirection Reader<TransferDirection>::read(const Value& v) {
    return static_cast<TransferDirection>(read_variant(v, direction_texts));
}

SaveHostPayload Reader<SaveHostPayload>::read(const Value& v) {
    static constexpr std::array<std::string_view, 18> keys{
        "id",         "label",          "group",      "folderId",       "protocol",   "host",
        "port",       "username",       "authType",   "password",       "clearPassword", "privateKeyPath",
        "passphrase", "clearPassphrase", "ftpsImplicit", "defaultRemoteDir", "proxyJump", "colorTag"};
    static constexpr std::array<bool, 18> required{false, true,  true,  false, true,  true,  true,  true,  true,
                                                   false, false, false, false, false, false, false, false, true};
    SaveHostPayload p;
    read_record(v, "SaveHostPayload", keys, required, [&p](std::size_t i, const Value& f) {
        switch (i) {
        case 0: p.id = json::read<std::optional<std::string>>(f); break;
        case 1: p.label = json::read<std::string>(f); break;
        case 2: p.group = json::read<std::string>(f); break;
        case 3: p.folder_id = json::read<std::optional<std::string>>(f); break;
        case 4: p.protocol = json::read<HostProtocol>(f); break;
        case 5: p.host = json::read<std::string>(f); break;
        case 6: p.port = json::read<std::uint16_t>(f); break;
        case 7: p.username = json::read<std::string>(f); break;
        case 8: p.auth_type = json::read<AuthType>(f); break;
        case 9: p.password = json::read<std::optional<std::string>>(f); break;
        case 10: p.clear_password = json::read<std::optional<bool>>(f); break;
        case 11: p.private_key_path = json::read<std::optional<std::string>>(f); break;
        case 12: p.passphrase = json::read<std::optional<std::string>>(f); break;
        case 13: p.clear_passphrase = json::read<std::optional<bool>>(f); break;
        case 14: p.ftps_implicit = json::read<std::optional<bool>>(f); break;
        case 15: p.default_remote_dir = json::read<std::optional<std::string>>(f); break;
        case 16: p.proxy_jump = json::read<std::optional<std::string>>(f); break;
        case 17: p.color_tag = json::read<std::string>(f); break;
        }
    });
    return p;
}

QuickConnectConfig Reader<QuickConnectConfig>::read(const Value& v) {
    static constexpr std::array<std::string_view, 9> keys{"protocol", "host",           "port",
                                                          "username", "authType",       "password",
                                                          "privateKeyPath", "passphrase", "ftpsImplicit"};
    static constexpr std::array<bool, 9> required{true, true, true, true, true, false, false, false, false};
    QuickConnectConfig q;
    read_record(v, "QuickConnectConfig", keys, required, [&q](std::size_t i, const Value& f) {
        switch (i) {
        case 0: q.protocol = json::read<HostProtocol>(f); break;
        case 1: q.host = json::read<std::string>(f); break;
        case 2: q.port = json::read<std::uint16_t>(f); break;
        case 3: q.username = json::read<std::string>(f); break;
        case 4: q.auth_type = json::read<AuthType>(f); break;
        case 5: q.password = json::read<std::optional<std::string>>(f); break;
        case 6: q.private_key_path = json::read<std::optional<std::string>>(f); break;
        case 7: q.passphrase = json::read<std::optional<std::string>>(f); break;
        case 8: q.ftps_implicit = json::read<std::optional<bool>>(f); break;
        }
    });
    return q;
}

FolderEntry Reader<FolderEntry>::read(const Value& v) {
    static constexpr std::array<std::string_view, 3> keys{"id", "name", "parentId"};
    static constexpr std::array<bool, 3> required{true, true, false};
    FolderEntry e;
    read_record(v, "FolderEntry", keys, required, [&e](std::size_t i, const Value& f) {
        switch (i) {
        case 0: e.id = json::read<std::string>(f); break;
        case 1: e.name = json::read<std::string>(f); break;
        case 2: e.parent_id = json::read<std::optional<std::string>>(f); break;
        }
    });
    return e;
}

SshPreferences Reader<SshPreferences>::read(const Value& v) {
    static constexpr std::array<std::string_view, 2> keys{"keepaliveSeconds", "connectTimeoutSeconds"};
    static constexpr std::array<bool, 2> required{true, true};
    SshPreferences p;
    read_record(v, "SshPreferences", keys, required, [&p](std::size_t i, const Value& f) {
        if (i == 0)
            p.keepalive_seconds = json::read<std::uint16_t>(f);
        else
            p.connect_timeout_seconds = json::read<std::uint16_t>(f);
    });
    return p;
}

AiChatMessage Reader<AiChatMessage>::read(const Value& v) {
    static constexpr std::array<std::string_view, 2> keys{"role", "content"};
    static constexpr std::array<bool, 2> required{true, true};
    AiChatMessage m;
    read_record(v, "AiChatMessage", keys, required, [&m](std::size_t i, const Value& f) {
        (i == 0 ? m.role : m.content) = json::read<std::string>(f);
    });
    return m;
}

} // namespace brackwen::json
