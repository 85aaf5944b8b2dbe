/*
 * Serves SOCKS5 clients and starts and stops the proxy listeners that accept them.
 * run_socks5_connection reads the greeting, the request and its destination with exact-length
 * reads, opens a TcpTunnel over the session's SSH connection, writes a fixed ten-byte reply and
 * hands the socket to the tunnel's relay. start_socks5_proxy checks the session, binds a loopback
 * port and passes a new entry to the shared tool listener; stop_socks5_proxy finds the entry under
 * proxies_mutex and waits for its listener within limits.stop_wait. Tunnel failures are recorded
 * on the entry so listings can show them.
 */
#include "session/socks5_proxy.hpp"

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "session/tool_listener.hpp"
#include "ssh/tcp_tunnel.hpp"

#include <algorithm>
#include <array>

namespace brackwen::session {
namespace {

using asio::ip::tcp;

enum Reply : std::uint8_t {
    succeeded = 0x00,
    host_unreachable = 0x04,
    connection_refused = 0x05,
    command_not_supported = 0x07,
    address_type_not_supported = 0x08,
};

// A zero length skips the read, as for an empty method list or an empty name; a stream that ends
// early makes async_read throw, which ends the client.
asio::awaitable<void> read_exactly(tcp::socket& socket, std::uint8_t* into, std::size_t n) {
    if (n > 0) co_await asio::async_read(socket, asio::buffer(into, n), asio::use_awaitable);
}

// Always ten bytes: the bound address is never told.
asio::awaitable<void> write_reply(tcp::socket& socket, Reply rep) {
    std::array<std::uint8_t, 10> reply{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

// The destination as the tunnel gets it; nothing when the client is to be
// closed without a reply (a name libssh would cut short at a NUL, or not UTF-8).
asio::awaitable<std::optional<std::string>> read_destination(tcp::socket& socket, std::uint8_t atyp) {
    if (atyp == 0x01) {
        asio::ip::address_v4::bytes_type b;
        co_await read_exactly(socket, b.data(), b.size());
        co_return asio::ip::address_v4(b).to_string();
    }
    if (atyp == 0x04) {
        asio::ip::address_v6::bytes_type b;
        co_await read_exactly(socket, b.data(), b.size());
        co_return asio::ip::address_v6(b).to_string();
    }
    // Only the name type reaches this point: one length byte, then that many bytes, so a name is
    // at most 255 bytes.
    std::uint8_t length = 0;
    co_await read_exactly(socket, &length, 1);
    std::string name(length, '\0');
    co_await read_exactly(socket, reinterpret_cast<std::uint8_t*>(name.data()), name.size());
    if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) co_return std::nullopt;
    co_return name;
}

} // namespace

asio::awaitable<void> run_socks5_connection(tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                            std::shared_ptr<Socks5ProxyEntry> entry,
                                            std::chrono::milliseconds open_limit) {
    asio::error_code ec;
    // The port is 0 when the peer's address can't be read; it is used only as the origin port
    // given to the tunnel.
    std::uint16_t origin = socket.remote_endpoint(ec).port();

    std::array<std::uint8_t, 2> greeting{};
    co_await read_exactly(socket, greeting.data(), greeting.size());
    // A greeting with any version other than 5 is closed without an answer.
    if (greeting[0] != 0x05) co_return;
    std::vector<std::uint8_t> methods(greeting[1]);
    co_await read_exactly(socket, methods.data(), methods.size());
    // Only the no-authentication method is offered; a client that doesn't list it gets 0xFF (no
    // acceptable method) and is closed.
    bool no_auth = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
    std::array<std::uint8_t, 2> selection{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    co_await asio::async_write(socket, asio::buffer(selection), asio::use_awaitable);
    if (!no_auth) co_return;

    std::array<std::uint8_t, 4> request{};
    co_await read_exactly(socket, request.data(), request.size());
    // A wrong version, or any command other than CONNECT, gets command_not_supported.
    if (request[0] != 0x05 || request[1] != 0x01) {
        co_await write_reply(socket, command_not_supported);
        co_return;
    }
    if (request[3] != 0x01 && request[3] != 0x03 && request[3] != 0x04) {
        co_await write_reply(socket, address_type_not_supported);
        co_return;
    }
    auto host = co_await read_destination(socket, request[3]);
    if (!host) co_return;
    std::array<std::uint8_t, 2> port_bytes{};
    co_await read_exactly(socket, port_bytes.data(), port_bytes.size());
    // The port is big-endian: the bytes 0x1F 0x90 give 8080.
    auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);

    std::unique_ptr<ssh::TcpTunnel> tunnel;
    std::optional<Reply> refused;
    auto target = *host + ":" + std::to_string(port);
    // A timeout becomes host_unreachable and any other Error becomes connection_refused; both are
    // recorded on the entry first. Exceptions of other types propagate.
    try {
        tunnel = co_await ssh::TcpTunnel::open(connection, *host, port, origin, open_limit);
    } catch (const ssh::TunnelTimeout&) {
        entry->set_last_error("SOCKS5 connect " + target + " timed out");
        refused = host_unreachable;
    } catch (const Error& e) {
        entry->set_last_error("SOCKS5 connect " + target + " failed: " + e.message());
        refused = connection_refused;
    }
    // The reply is written after the handlers because C++ does not allow co_await inside a catch
    // block.
    if (refused) {
        co_await write_reply(socket, *refused);
        co_return;
    }
    entry->set_last_error(std::nullopt);
    co_await write_reply(socket, succeeded);
    // The relay takes ownership of the released descriptor; bytes the client sent after the
    // request are still unread in the socket, so they are relayed.
    co_await tunnel->relay(UniqueFd(socket.release()));
}

Socks5ProxyInfo start_socks5_proxy(const asio::any_io_executor& ex, const std::shared_ptr<SessionToolsState>& tools,
                                   const SessionManager& sessions, const std::string& session_id,
                                   std::uint16_t local_port) {
    // The session is checked before the bind, so an unknown or closed session fails before any
    // port is taken; local_port records the port that was actually bound.
    auto live = find_live_ssh_session(sessions, session_id);
    auto bound = bind_loopback(ex, local_port, "Unable to bind SOCKS5 local port: ");
    auto entry = std::make_shared<Socks5ProxyEntry>();
    entry->id = new_uuid_text();
    entry->session_id = session_id;
    entry->local_port = bound.port;
    return launch_tool_listener(ex, tools, &SessionToolsState::proxies_mutex, &SessionToolsState::proxies, entry,
                                std::move(live), std::move(bound), "Too many active SOCKS5 proxies", &run_socks5_connection);
}

// The shared_ptr is copied out under the lock and the wait runs without it, so the table mutex is
// never held across a wait.
asio::awaitable<void> stop_socks5_proxy(std::shared_ptr<SessionToolsState> tools, std::string proxy_id) {
    std::shared_ptr<Socks5ProxyEntry> entry;
    {
        std::lock_guard lock(tools->proxies_mutex);
        auto it = tools->proxies.find(proxy_id);
        if (it != tools->proxies.end()) entry = it->second;
    }
    if (!entry) co_return;
    bool ended = co_await stop_tool_listener(*entry, tools->limits.stop_wait);
    // False means the listener did not end within stop_wait.
    if (!ended) throw Error("SOCKS5 proxy is still closing");
}

} // namespace brackwen::session
