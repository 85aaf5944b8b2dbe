#pragma once

// SOCKS5 proxies on 127.0.0.1 over a live SSH terminal (no authentication,
// CONNECT only): each client's destination is reached from the server's
// side through a direct-tcpip channel of the session's route.

#include "session/session_tools.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brackwen::session {

// Binds, then checks the limit and the session under the table's lock,
// inserts and starts the listener; a refused start frees its port at once.
Socks5ProxyInfo start_socks5_proxy(const asio::any_io_executor& ex, const std::shared_ptr<SessionToolsState>& tools,
                                   const SessionManager& sessions, const std::string& session_id,
                                   std::uint16_t local_port);

// Asks the proxy to end and waits for it; an unknown id is no failure.
asio::awaitable<void> stop_socks5_proxy(std::shared_ptr<SessionToolsState> tools, std::string proxy_id);

// One client: greeting, request, the tunnel's open, then the relay. Reads
// exactly the bytes due, so data sent right after the request is relayed.
asio::awaitable<void> run_socks5_connection(asio::ip::tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                            std::shared_ptr<Socks5ProxyEntry> entry,
                                            std::chrono::milliseconds open_limit);

} // namespace brackwen::session
