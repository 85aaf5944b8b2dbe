/*
 * Declares the records the session code sends out: the tagged status and data events of a
 * session's event stream, and the answers of the proxy, forward, metrics and tmux tools. Each
 * struct is paired with a RecordDecl specialisation giving its record name, its Crosses::out
 * marking and the camelCase JSON name of each field, which differs from the C++ name.
 */
#pragma once

// The terminal sessions' records: the session channel's events and what the
// session tools (proxies, forwards, metrics, tmux) answer.

#include "core/record_decl.hpp"
#include "ssh/ssh_records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

// SessionEvent: a union tagged by "type", which is written first.
inline constexpr std::array<std::string_view, 4> session_states{"connecting", "connected", "closed", "error"};

// state must be one of session_states; only retryable is declared WhenAbsent::omitted, while
// message is declared without it.
struct StatusEvent {
    std::string state;
    std::optional<std::string> message;
    std::optional<bool> retryable;
};
template <>
struct RecordDecl<StatusEvent> {
    using R = StatusEvent;
    static constexpr std::string_view name = "StatusEvent";
    // This is the value written in the leading type field for this member of SessionEvent.
    static constexpr std::string_view tag = "status";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("state", &R::state, session_states),
        field("message", &R::message),
        field("retryable", &R::retryable, WhenAbsent::omitted),
    };
};

struct DataEvent {
    std::vector<std::uint8_t> bytes;
};
template <>
struct RecordDecl<DataEvent> {
    static constexpr std::string_view name = "DataEvent";
    static constexpr std::string_view tag = "data";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{field("bytes", &DataEvent::bytes)};
};

using SessionEvent = std::variant<StatusEvent, DataEvent, RouteEvent>;
inline constexpr std::string_view session_event_name = "SessionEvent";

// Compact JSON text; invalid UTF-8 in texts is replaced rather than failing.
inline std::string dump(const SessionEvent& event) { return write_json(event); }

// This is not a member of SessionEvent, so its declaration has no tag.
struct Socks5ProxyInfo {
    std::string id;
    std::uint16_t local_port = 0;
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

// Filled by parse_server_metrics: the tick counts are the summed /proc/stat counters of one
// reading, and every size is in bytes converted from KiB.
struct ServerMetricsSample {
    std::uint64_t cpu_total_ticks = 0;
    // Idle plus iowait from the same checked sum, so it is never above cpu_total_ticks.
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

} // namespace brackwen
