#pragma once

// One client connection, plain TCP or TLS over it, as coroutines: the FTP
// control and data connections and the HTTPS clients all use it. Errors are
// thrown as Error with the system's or the TLS library's own text (a
// cancellation as std::system_error); callers add their context.
//
// TLS runs on the socket itself rather than through asio's stream and its
// BIO pair: OpenSSL reads ahead into a large buffer, so one receive brings
// many records and a read hands back as many of them as fit. Through the
// BIO pair every 16 KiB record cost a receive, two copies and a resume.

#include "core/error.hpp"
#include "core/openssl_handles.hpp"
#include "net/level_socket.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brackwen::net {

// Resolves `host` and tries its addresses in turn; TCP no-delay on (a
// failure to set it is ignored). With `loopback_only` every resolved
// address that is not a loopback one is dropped first.
asio::awaitable<asio::ip::tcp::socket> connect_tcp(std::string host, std::uint16_t port, bool loopback_only = false);

// A host that is neither a DNS name nor an IP literal, so no certificate
// could be checked against it. Callers that name the host their own way
// catch it apart from a handshake failure.
class InvalidServerName : public Error {
public:
    explicit InvalidServerName(std::string host) : Error("Invalid TLS hostname: " + host), host(std::move(host)) {}
    std::string host;
};

class Stream {
public:
    explicit Stream(asio::ip::tcp::socket socket);
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    bool is_tls() const { return ssl_ != nullptr; }

    // TLS on the connection from here on, the peer verified as `host` (a
    // name as DNS, an IP literal as an IP); with `resume`, that session is
    // offered first. `context` is kept as long as the stream.
    asio::awaitable<void> start_tls(std::shared_ptr<asio::ssl::context> context, const std::string& host,
                                    SSL_SESSION* resume = nullptr);

    // Up to buffer.size() bytes; 0 at the end of the stream. A TLS peer that
    // closes without close_notify ends the stream too: every reader checks
    // its own length, digest or syntax afterwards.
    asio::awaitable<std::size_t> read_some(std::span<char> buffer);
    asio::awaitable<void> write_all(std::string_view bytes);
    // TLS close_notify (answered or not), then the TCP write side.
    asio::awaitable<void> finish_writing();

    SSL* ssl() const { return ssl_.get(); }
    asio::ip::tcp::socket& socket() { return socket_.socket(); }
    void close();

private:
    using Tls = openssl::Handle<SSL, SSL_free>;

    LevelSocket socket_;
    std::shared_ptr<asio::ssl::context> context_; // outlives ssl_, which uses it
    Tls ssl_;
    // An end or failure met while a read still had bytes to hand back:
    // the next read reports it.
    asio::error_code ended_;
};

} // namespace brackwen::net
