#pragma once

// Local port forwards: a listener on 127.0.0.1 whose every client is carried
// to one fixed destination through a direct-tcpip channel of a live SSH
// terminal's route. No protocol is spoken with the client.

#include "session/session_tools.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::session {

// An IPv4 or IPv6 address (brackets dropped, no zone) or a host name, trimmed;
// anything else throws "Use a destination hostname or IP address".
std::string validate_forward_destination(std::string_view text);

LocalForwardInfo start_local_forward(const asio::any_io_executor& ex, const std::shared_ptr<SessionToolsState>& tools,
                                     const SessionManager& sessions, const std::string& session_id,
                                     std::uint16_t local_port, std::string_view remote_host,
                                     std::uint16_t remote_port);

// The forward `forward_id` of any session, or else the first of `session_id`.
asio::awaitable<void> stop_local_forward(std::shared_ptr<SessionToolsState> tools, std::string session_id,
                                         std::optional<std::string> forward_id);

asio::awaitable<void> run_forward_connection(asio::ip::tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                             std::shared_ptr<LocalForwardEntry> entry,
                                             std::chrono::milliseconds open_limit);

} // namespace brackwen::session
