/*
 * Validates a forward's destination, opens a loopback listener for it and carries each accepted
 * client to that destination through an SSH tunnel. `start_local_forward` checks the destination
 * and port, finds the live SSH session, binds the local port and hands a new `LocalForwardEntry`
 * to `launch_tool_listener`, with `run_forward_connection` as the handler for each client. Entries
 * live in `tools->forwards` under `forwards_mutex`, which `stop_local_forward` also takes. Each
 * connection writes its outcome into the entry's last error.
 */
#include "session/local_forward.hpp"

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "session/tool_listener.hpp"
#include "ssh/tcp_tunnel.hpp"

#include <arpa/inet.h>

namespace brackwen::session {
namespace {

using asio::ip::tcp;

constexpr std::string_view bad_destination = "Use a destination hostname or IP address";

bool is_ip_address(const std::string& text) {
    unsigned char out[16];
    return ::inet_pton(AF_INET, text.c_str(), out) == 1 || ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_host_name(std::string_view name) {
    // Only one trailing dot is dropped: "a.." becomes "a.", whose second label is empty, so it
    // fails.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    for (std::size_t at = 0;;) {
        auto dot = name.find('.', at);
        auto label = name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // Each label is 1 to 63 characters, may contain underscores, and neither starts nor ends
        // with a hyphen.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        at = dot + 1;
    }
}

} // namespace

std::string validate_forward_destination(std::string_view text) {
    std::string trimmed(trim_unicode(text));
    std::string candidate = trimmed;
    // Brackets are stripped only for the address test: "[::1]" yields "::1", while "[host]" fails
    // the host check because '[' is no label character.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']')
        candidate = trimmed.substr(1, trimmed.size() - 2);
    // inet_pton reads C strings: a NUL inside would pass a shorter text.
    if (candidate.find('\0') == std::string::npos && is_ip_address(candidate)) return candidate;
    // The trimmed text is returned as given, trailing dot included.
    if (is_host_name(trimmed)) return trimmed;
    throw Error(std::string(bad_destination));
}

asio::awaitable<void> run_forward_connection(tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                             std::shared_ptr<LocalForwardEntry> entry,
                                             std::chrono::milliseconds open_limit) {
    asio::error_code ec;
    std::uint16_t origin = socket.remote_endpoint(ec).port();
    std::unique_ptr<ssh::TcpTunnel> tunnel;
    try {
        // On either failure the socket is destroyed on return, which drops the client.
        tunnel = co_await ssh::TcpTunnel::open(connection, entry->remote_host, entry->remote_port, origin, open_limit);
    } catch (const ssh::TunnelTimeout&) {
        entry->set_last_error("The SSH server timed out opening the destination");
        co_return;
    } catch (const Error& e) {
        entry->set_last_error("The SSH server could not open the destination: " + e.message());
        co_return;
    }
    // A successful open clears the error left by an earlier client.
    entry->set_last_error(std::nullopt);
    // The descriptor leaves the asio socket, and the relay owns it from here.
    co_await tunnel->relay(UniqueFd(socket.release()));
}

LocalForwardInfo start_local_forward(const asio::any_io_executor& ex, const std::shared_ptr<SessionToolsState>& tools,
                                     const SessionManager& sessions, const std::string& session_id,
                                     std::uint16_t local_port, std::string_view remote_host,
                                     std::uint16_t remote_port) {
    // Validation, the session lookup and the port check all run before anything is bound, so a
    // rejected request leaves no listener behind.
    auto host = validate_forward_destination(remote_host);
    if (remote_port == 0) throw Error("The destination port must be between 1 and 65535");
    auto live = find_live_ssh_session(sessions, session_id);
    auto bound = bind_loopback(ex, local_port, "Unable to bind the local port: ");
    auto entry = std::make_shared<LocalForwardEntry>();
    entry->id = new_uuid_text();
    entry->session_id = session_id;
    entry->remote_host = std::move(host);
    entry->remote_port = remote_port;
    // The entry records the port that was bound, not the requested `local_port`.
    entry->local_port = bound.port;
    return launch_tool_listener(ex, tools, &SessionToolsState::forwards_mutex, &SessionToolsState::forwards, entry,
                                std::move(live), std::move(bound), "Too many active local forwards", &run_forward_connection);
}

asio::awaitable<void> stop_local_forward(std::shared_ptr<SessionToolsState> tools, std::string session_id,
                                         std::optional<std::string> forward_id) {
    std::shared_ptr<LocalForwardEntry> entry;
    {
        std::lock_guard lock(tools->forwards_mutex);
        // With an id, `session_id` is ignored; without one, the first matching entry in the map's
        // iteration order is taken.
        if (forward_id) {
            auto it = tools->forwards.find(*forward_id);
            if (it != tools->forwards.end()) entry = it->second;
        } else {
            for (const auto& [id, e] : tools->forwards)
                if (e->session_id == session_id) {
                    entry = e;
                    break;
                }
        }
    }
    // A missing forward is not an error.
    if (!entry) co_return;
    // The lock is already released here, so other users of the map are not held up during the
    // wait.
    bool ended = co_await stop_tool_listener(*entry, tools->limits.stop_wait);
    if (!ended) throw Error("The local forward is still closing");
}

} // namespace brackwen::session
