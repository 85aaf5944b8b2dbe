/*
 * Adapts two byte streams, an SSH channel and a local stream socket, to the Transport interface. A
 * read yields the next chunk as it arrived, or nothing once the stream has ended, so chunk
 * boundaries need not match packet boundaries. A write hands over a whole buffer, and shutdown
 * ends the stream without waiting.
 */
#include "transfer/sftp_transport.hpp"

#include "core/error.hpp"
#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace brackwen::transfer::sftp {

namespace {

using asio::experimental::as_tuple;

class ChannelTransport : public Transport {
public:
    explicit ChannelTransport(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override {
        // Loops past channel messages that are neither protocol data nor an end, so the caller
        // sees only bytes or the end.
        for (;;) {
            auto message = co_await channel_->read();
            if (!message) co_return std::nullopt;
            if (auto* data = std::get_if<ssh::ChannelData>(&*message)) {
                if (data->extended) continue; // the server's standard error is not protocol
                co_return std::move(data->bytes);
            }
            if (std::holds_alternative<ssh::ChannelEof>(*message) || std::holds_alternative<ssh::ChannelClose>(*message))
                co_return std::nullopt;
        }
    }

    asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
        auto writing = channel_->write(std::move(bytes));
        co_await std::move(writing);
    }

    void shutdown() override {
        // The pointer is copied into the spawned close, so the channel outlives this transport;
        // shutdown returns before the close finishes.
        auto channel = channel_;
        asio::co_spawn(
            signal_executor(), [channel]() -> asio::awaitable<void> { co_await channel->close(false); }, asio::detached);
    }

private:
    std::shared_ptr<ssh::Channel> channel_;
};

class SocketTransport : public Transport {
public:
    SocketTransport(const asio::any_io_executor& ex, int fd) : socket_(ex) {
        socket_.assign(asio::local::stream_protocol(), fd);
    }

    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override {
        // Each read takes up to 64 KiB and is trimmed to what arrived; one packet may span several
        // reads.
        std::vector<std::uint8_t> buf(64 * 1024);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        // An error and a zero-byte read both count as the end of the stream.
        if (ec || n == 0) co_return std::nullopt;
        buf.resize(n);
        co_return buf;
    }

    asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), as_tuple(asio::use_awaitable));
        if (ec) throw Error("SFTP connection lost: " + ec.message());
    }

    void shutdown() override {
        // Errors go into ec and are ignored, so shutdown never throws, even on a socket already
        // closed.
        asio::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    asio::local::stream_protocol::socket socket_;
};

} // namespace

std::unique_ptr<Transport> channel_transport(std::shared_ptr<ssh::Channel> channel) {
    return std::make_unique<ChannelTransport>(std::move(channel));
}

std::unique_ptr<Transport> socket_transport(const asio::any_io_executor& ex, int fd) {
    return std::make_unique<SocketTransport>(ex, fd);
}

} // namespace brackwen::transfer::sftp
