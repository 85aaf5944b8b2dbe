#include "net/stream.hpp"

#include "core/error.hpp"
#include "net/tls_context.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace brackwen::net {

namespace {
// Errors come back as values: a few of them are ends, not failures.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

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

Stream::Stream(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

Stream::Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : stream_(Tls{tls, std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls)}) {}

asio::awaitable<void> Stream::handshake(const std::string& host) {
    auto* tls = std::get_if<Tls>(&stream_);
    if (!tls) co_return;
    if (!set_expected_peer(tls->stream->native_handle(), host)) throw InvalidServerName{host};
    auto [ec] = co_await tls->stream->async_handshake(asio::ssl::stream_base::client, as_tuple);
    if (ec) throw Error(handshake_error_text(ec, tls->stream->native_handle()));
}

asio::awaitable<std::size_t> Stream::read_some(std::span<char> buffer) {
    asio::error_code ec;
    std::size_t n = 0;
    if (auto* tls = std::get_if<Tls>(&stream_))
        std::tie(ec, n) = co_await tls->stream->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                                as_tuple);
    else
        std::tie(ec, n) = co_await std::get<asio::ip::tcp::socket>(stream_).async_read_some(
            asio::buffer(buffer.data(), buffer.size()), as_tuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) throw Error(ec.message());
    co_return n;
}

asio::awaitable<void> Stream::write_all(std::string_view bytes) {
    asio::error_code ec;
    auto buf = asio::buffer(bytes.data(), bytes.size());
    if (auto* tls = std::get_if<Tls>(&stream_))
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls->stream, buf, as_tuple);
    else
        std::tie(ec, std::ignore) = co_await asio::async_write(std::get<asio::ip::tcp::socket>(stream_), buf,
                                                               as_tuple);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) throw Error(ec.message());
}

void Stream::close() {
    asio::error_code ignored;
    if (auto* tls = std::get_if<Tls>(&stream_))
        tls->stream->lowest_layer().close(ignored);
    else
        std::get<asio::ip::tcp::socket>(stream_).close(ignored);
}

} // namespace brackwen::net
