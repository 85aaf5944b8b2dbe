#pragma once

// A TCP socket whose reads and writes ask the kernel each time. asio 1.22's
// epoll reactor takes a read that returned nothing (or a write that failed)
// as "wait for the next readiness event"; when the reactor itself saw that
// end, none comes, and the next operation on the socket waits for ever.
// Here each operation tries the socket first and waits only through
// async_wait, which re-arms epoll. TLS runs on the same footing: a TLS step
// is one more kind of try (see net::Stream).

#include <asio.hpp>

#include <cstddef>
#include <utility>

namespace brackwen::net {

// What one try at the socket came to: a result, or the readiness it waits for.
struct Attempt {
    enum class Wait { none, read, write };
    asio::error_code ec;
    std::size_t bytes = 0;
    Wait wait = Wait::none;
};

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

    // Calls `attempt()` (returning an Attempt) until it asks for no wait,
    // waiting for the readiness it names in between; completes with its
    // error and byte count.
    template <class Try, class Token>
    auto async_try(Try attempt, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
            TryThenWait<Try>{socket_, std::move(attempt)}, token, socket_);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return async_try(
            [&socket = socket_, buffers] {
                Attempt a;
                a.bytes = socket.read_some(buffers, a.ec);
                if (a.ec == asio::error::would_block || a.ec == asio::error::try_again) a.wait = Attempt::Wait::read;
                return a;
            },
            std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return async_try(
            [&socket = socket_, buffers] {
                Attempt a;
                a.bytes = socket.write_some(buffers, a.ec);
                if (a.ec == asio::error::would_block || a.ec == asio::error::try_again) a.wait = Attempt::Wait::write;
                return a;
            },
            std::forward<Token>(token));
    }

private:
    template <class Try>
    struct TryThenWait {
        asio::ip::tcp::socket& socket;
        Try attempt;
        bool finished = false;
        asio::error_code result;
        std::size_t transferred = 0;

        // Started, or a result deferred: a result found while starting must
        // not complete inside the call that starts the operation.
        template <class Self>
        void operator()(Self& self) {
            if (finished) return self.complete(result, transferred);
            run(self, true);
        }
        // A readiness wait ended.
        template <class Self>
        void operator()(Self& self, asio::error_code ec) {
            if (ec) return self.complete(ec, 0);
            run(self, false);
        }

        template <class Self>
        void run(Self& self, bool starting) {
            Attempt a = attempt();
            if (a.wait != Attempt::Wait::none) {
                socket.async_wait(a.wait == Attempt::Wait::write ? asio::socket_base::wait_write
                                                                 : asio::socket_base::wait_read,
                                  std::move(self));
                return;
            }
            if (!starting) return self.complete(a.ec, a.bytes);
            finished = true;
            result = a.ec;
            transferred = a.bytes;
            // Deferred, not posted: the continuation hint keeps a busy stream
            // on the thread that runs it.
            asio::defer(socket.get_executor(), std::move(self));
        }
    };

    asio::ip::tcp::socket socket_;
};

} // namespace brackwen::net
