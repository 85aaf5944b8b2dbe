#pragma once

// One client connection, plain TCP or TLS over it, as coroutines. Errors are
// thrown as Error with the system's or the TLS library's own text; callers
// add their context.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace brackwen::net {

// Resolves `host` and tries its addresses in turn; TCP no-delay on (a
// failure to set it is ignored). With `loopback_only` every resolved
// address that is not a loopback one is dropped first.
asio::awaitable<asio::ip::tcp::socket> connect_tcp(std::string host, std::uint16_t port, bool loopback_only = false);

class Stream {
public:
    explicit Stream(asio::ip::tcp::socket socket);
    Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

    bool is_tls() const { return std::holds_alternative<Tls>(stream_); }

    // Verifies the peer as `host` (see set_expected_peer) and shakes hands.
    // Throws Error("Invalid TLS hostname: ...") apart, so callers can tell it
    // from a handshake failure (InvalidServerName).
    asio::awaitable<void> handshake(const std::string& host);

    // Up to buffer.size() bytes; 0 at the end of the stream. A TLS peer that
    // closes without close_notify ends the stream too: every reader checks
    // its own length, digest or syntax afterwards.
    asio::awaitable<std::size_t> read_some(std::span<char> buffer);
    asio::awaitable<void> write_all(std::string_view bytes);

    void close();

private:
    struct Tls {
        std::shared_ptr<asio::ssl::context> context; // outlives the stream that uses it
        std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    };
    std::variant<asio::ip::tcp::socket, Tls> stream_;
};

struct InvalidServerName {
    std::string host;
};

} // namespace brackwen::net
