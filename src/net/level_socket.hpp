#pragma once

// A TCP socket whose reads and writes ask the kernel each time. asio 1.22's
// epoll reactor takes a read that returned nothing (or a write that failed)
// as "wait for the next readiness event"; when the reactor itself saw that
// end, none comes, and the next operation on the socket waits for ever.
// Streams meet this after an end: asio::ssl::stream reports a read that met
// the end as operation_aborted when a cancellation came at the same moment,
// and a TLS shutdown writes after the data's write failed. Here each
// operation tries the socket first and waits only through async_wait, which
// re-arms epoll.

#include <asio.hpp>

#include <cstddef>
#include <utility>

namespace brackwen::net {

class LevelSocket {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;
    using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

    explicit LevelSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        asio::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    asio::ip::tcp::socket& socket() { return socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
            TryThenWait<Buffers, false>{socket_, buffers}, token, socket_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
            TryThenWait<Buffers, true>{socket_, buffers}, token, socket_);
    }

private:
    template <class Buffers, bool Writing>
    struct TryThenWait {
        asio::ip::tcp::socket& socket;
        Buffers buffers;
        bool finished = false;
        asio::error_code result;
        std::size_t transferred = 0;

        // Started, or a result deferred: a result found while starting must
        // not complete inside the call that starts the operation.
        template <class Self>
        void operator()(Self& self) {
            if (finished) return self.complete(result, transferred);
            attempt(self, true);
        }
        // A readiness wait ended.
        template <class Self>
        void operator()(Self& self, asio::error_code ec) {
            if (ec) return self.complete(ec, 0);
            attempt(self, false);
        }

        template <class Self>
        void attempt(Self& self, bool starting) {
            asio::error_code ec;
            std::size_t n = 0;
            if constexpr (Writing)
                n = socket.write_some(buffers, ec);
            else
                n = socket.read_some(buffers, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                socket.async_wait(Writing ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                                  std::move(self));
                return;
            }
            if (!starting) return self.complete(ec, n);
            finished = true;
            result = ec;
            transferred = n;
            asio::defer(socket.get_executor(), std::move(self));
        }
    };

    asio::ip::tcp::socket socket_;
};

} // namespace brackwen::net
