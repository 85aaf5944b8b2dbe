#include "net/stream.hpp"

#include "net/tls_context.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>
#include <new>

namespace brackwen::net {

namespace {
// Errors come back as values: a few of them are ends, not failures.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// OpenSSL's read-ahead buffer: one receive takes up to this much of what
// the kernel holds (records of 16 KiB each) instead of one record.
constexpr std::size_t read_ahead_bytes = 256 * 1024;

[[noreturn]] void throw_io(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    throw Error(ec.message());
}

// A TLS call that did not succeed, as a try: the readiness it waits for, or
// its error in the terms asio's TLS stream used, so every text stays as it
// was. `saved_errno` is errno right after the call.
Attempt tls_outcome(SSL* ssl, int ret, int saved_errno) {
    Attempt a;
    switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
        a.wait = Attempt::Wait::read;
        return a;
    case SSL_ERROR_WANT_WRITE:
        a.wait = Attempt::Wait::write;
        return a;
    case SSL_ERROR_ZERO_RETURN:
        a.ec = asio::error::eof; // close_notify
        return a;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL: {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            a.ec = saved_errno != 0 ? asio::error_code(saved_errno, asio::system_category())
                                    : asio::error_code(asio::ssl::error::stream_truncated);
        else if (ERR_GET_LIB(code) == ERR_LIB_SYS)
            a.ec = asio::error_code(ERR_GET_REASON(code), asio::system_category());
        else if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            a.ec = asio::ssl::error::stream_truncated; // the TCP end without close_notify
        else
            a.ec = asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
        return a;
    }
    default:
        a.ec = asio::ssl::error::unexpected_result;
        return a;
    }
}

// One TLS call on the socket: `call()` returns OpenSSL's result, > 0 on
// success. A closed socket is never handed to OpenSSL: its descriptor
// number may already belong to another connection.
template <class Call>
Attempt tls_call(asio::ip::tcp::socket& socket, SSL* ssl, Call call) {
    if (!socket.is_open()) return Attempt{asio::error::bad_descriptor};
    ERR_clear_error();
    errno = 0;
    int ret = call();
    if (ret > 0) return Attempt{};
    return tls_outcome(ssl, ret, errno);
}

// OpenSSL's socket BIO writes with write(2): a write to a peer that has gone
// (a server that drops a data connection mid-upload) would end the program
// with SIGPIPE. This one sends with MSG_NOSIGNAL, so it fails with EPIPE,
// and does everything else as the socket BIO does.
int send_without_sigpipe(BIO* bio, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    auto n = static_cast<int>(::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    return n;
}

const BIO_METHOD* socket_without_sigpipe() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        if (!m || !BIO_meth_set_write(m, send_without_sigpipe) ||
            !BIO_meth_set_read(m, BIO_meth_get_read(socket)) || !BIO_meth_set_puts(m, BIO_meth_get_puts(socket)) ||
            !BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) || !BIO_meth_set_create(m, BIO_meth_get_create(socket)) ||
            !BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)))
            throw std::bad_alloc();
        return m;
    }();
    return method;
}

} // namespace

asio::awaitable<asio::ip::tcp::socket> connect_tcp(std::string host, std::uint16_t port, bool loopback_only) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    // asio's resolver takes no per-operation cancellation: a time limit that
    // passes during a slow lookup cancels the resolver itself.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    struct SlotGuard {
        asio::cancellation_slot slot;
        ~SlotGuard() {
            if (slot.is_connected()) slot.clear();
        }
    } guard{cancel.slot()};
    if (guard.slot.is_connected()) guard.slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), as_tuple);
    if (rec) throw Error(rec.message());
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results)
        if (!loopback_only || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) throw Error(loopback_only ? "No loopback address for " + host : "No address for " + host);
    asio::ip::tcp::socket socket(ex);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, as_tuple);
    if (cec) throw Error(cec.message());
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return socket;
}

Stream::Stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<void> Stream::start_tls(std::shared_ptr<asio::ssl::context> context, const std::string& host,
                                        SSL_SESSION* resume) {
    Tls ssl(SSL_new(context->native_handle()));
    if (!ssl) throw Error(asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()).message());
    BIO* bio = BIO_new(socket_without_sigpipe());
    if (!bio) throw Error(asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()).message());
    BIO_set_fd(bio, static_cast<int>(socket().native_handle()), BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_connect_state(ssl.get());
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), read_ahead_bytes);
    context_ = std::move(context);
    ssl_ = std::move(ssl);
    if (!set_expected_peer(ssl_.get(), host)) throw InvalidServerName(host);
    if (resume) SSL_set_session(ssl_.get(), resume);
    auto& sock = socket();
    SSL* s = ssl_.get();
    auto [ec, ignored] = co_await socket_.async_try([&sock, s] { return tls_call(sock, s, [s] { return SSL_connect(s); }); },
                                                    as_tuple);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) throw Error(handshake_error_text(ec, s));
}

asio::awaitable<std::size_t> Stream::read_some(std::span<char> buffer) {
    asio::error_code ec;
    std::size_t n = 0;
    if (ssl_) {
        // Records already read ahead are handed back together, up to the
        // buffer's size; an end met after some of them waits for the next read.
        auto read = [&sock = socket(), s = ssl_.get(), &ended = ended_, buffer] {
            if (ended) return Attempt{ended};
            std::size_t got = 0;
            while (got < buffer.size()) {
                std::size_t n = 0;
                Attempt a = tls_call(sock, s, [&] {
                    return SSL_read_ex(s, buffer.data() + got, buffer.size() - got, &n);
                });
                if (a.wait == Attempt::Wait::none && !a.ec) {
                    got += n;
                    if (SSL_has_pending(s)) continue;
                    break;
                }
                if (got == 0) return a;
                if (a.wait == Attempt::Wait::none) ended = a.ec;
                break;
            }
            return Attempt{{}, got};
        };
        std::tie(ec, n) = co_await socket_.async_try(read, as_tuple);
    } else {
        std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_tuple);
    }
    // A missing close_notify ends the stream too: the length, the digest or
    // the final reply that follows says whether everything came.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    if (ec) throw_io(ec);
    co_return n;
}

asio::awaitable<void> Stream::write_all(std::string_view bytes) {
    if (!ssl_) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), as_tuple);
        if (ec) throw_io(ec);
        co_return;
    }
    auto& sock = socket();
    SSL* s = ssl_.get();
    while (!bytes.empty()) {
        auto write = [&sock, s, bytes] {
            std::size_t n = 0;
            Attempt a = tls_call(sock, s, [&] { return SSL_write_ex(s, bytes.data(), bytes.size(), &n); });
            a.bytes = n;
            return a;
        };
        auto [ec, n] = co_await socket_.async_try(write, as_tuple);
        if (ec) throw_io(ec);
        bytes.remove_prefix(n);
    }
}

asio::awaitable<void> Stream::finish_writing() {
    if (ssl_) {
        // The server must see close_notify before it answers 226, or it takes
        // the upload for a cut one. Its own close_notify is waited for, so no
        // unread record makes our close reset the connection.
        auto& sock = socket();
        SSL* s = ssl_.get();
        auto shut = [&sock, s] {
            return tls_call(sock, s, [s] {
                int ret = SSL_shutdown(s);
                return ret == 0 ? SSL_shutdown(s) : ret;
            });
        };
        auto [ec, ignored] = co_await socket_.async_try(shut, as_tuple);
        if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) throw_io(ec);
    }
    asio::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Stream::close() {
    asio::error_code ignored;
    socket().close(ignored);
}

} // namespace brackwen::net
