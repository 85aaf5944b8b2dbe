/*
 * Tests LevelSocket, which wraps a connected asio TCP socket, against a plain socket on loopback.
 * Pair builds the connection and runs the io_context in short slices until a condition holds, and
 * after_a_moment makes the peer act while an operation waits. The tests chain reads and writes
 * after the socket has seen an end or a reset, cancel a pending read, issue a zero-size read, and
 * then read normally.
 */
#include "net/level_socket.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace brackwen::net {
namespace {

using tcp = asio::ip::tcp;

// One completion: its error code and byte count.
struct Result {
    asio::error_code ec;
    std::size_t n = 0;
};

// A connected pair on loopback: ours behind a LevelSocket, the peer plain.
struct Pair {
    // Run only through run_until, on the test's thread.
    asio::io_context io;
    tcp::socket peer{io};
    std::optional<LevelSocket> ours;

    // Port 0 picks a free port. The blocking connect completes before accept is called, because
    // the listening socket queues it.
    Pair() {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        // Our end moves into the LevelSocket; the peer stays a plain socket.
        ours.emplace(std::move(client));
    }

    // Runs until `done` holds; a hang guard only.
    bool run_until(const std::function<bool()>& done) {
        // At most 1000 slices of 10 ms, about 10 s. restart is needed because run_for leaves the
        // context stopped once it runs out of time or work.
        for (int i = 0; i < 1000 && !done(); ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Lets the reactor see what the peer did while an operation waits.
    void after_a_moment(std::function<void()> f) {
        // The handler holds the shared_ptr, so the timer lives until it fires. The error code is
        // ignored, so f runs even if the wait is cancelled.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
        timer->async_wait([timer, f = std::move(f)](asio::error_code) { f(); });
    }
};

// Each operation here starts after one that the reactor itself saw fail or
// end: with a plain asio socket the second waits for a readiness event that
// never comes.
TEST(LevelSocket, OperationsAfterAnEndTheReactorSawStillEnd) {
    {
        // Each read completion starts the next until there are three. All three must end with eof
        // and 0 bytes, including the two started after the end was seen.
        Pair p;
        char buf[16];
        std::vector<Result> reads;
        std::function<void()> read = [&] {
            p.ours->async_read_some(asio::buffer(buf), [&](asio::error_code ec, std::size_t n) {
                reads.push_back({ec, n});
                if (reads.size() < 3) read();
            });
        };
        read();
        // A half-close: the peer sends its end but keeps the socket open.
        p.after_a_moment([&] { p.peer.shutdown(tcp::socket::shutdown_send); });
        ASSERT_TRUE(p.run_until([&] { return reads.size() == 3; })) << reads.size() << " reads ended";
        for (const auto& r : reads) {
            EXPECT_EQ(r.ec, asio::error::eof);
            EXPECT_EQ(r.n, 0u);
        }
    }
    {
        Pair p;
        // 8 MiB is more than the socket buffers hold, so the write is still waiting when the peer
        // closes.
        std::vector<char> big(8 << 20, 'x');
        std::vector<Result> writes;
        std::function<void()> write = [&] {
            asio::async_write(*p.ours, asio::buffer(big), [&](asio::error_code ec, std::size_t n) {
                writes.push_back({ec, n});
                if (writes.size() < 2) write();
            });
        };
        write();
        // Unread bytes at close: the peer resets the connection.
        p.after_a_moment([&] {
            char some[100];
            p.peer.read_some(asio::buffer(some));
            // A zero linger makes close send a reset instead of an orderly end.
            p.peer.set_option(asio::socket_base::linger(true, 0));
            p.peer.close();
        });
        ASSERT_TRUE(p.run_until([&] { return writes.size() == 2; })) << writes.size() << " writes ended";
        // Reset or broken pipe, depending on what the socket saw first.
        for (const auto& w : writes)
            EXPECT_TRUE(w.ec == asio::error::connection_reset || w.ec == asio::error::broken_pipe) << w.ec.message();
    }
}

TEST(LevelSocket, CancelledReadConsumesNothingAndZeroSizeReadEndsAtOnce) {
    Pair p;
    char buf[16];
    // The signal's slot is bound to the read's handler; emitting terminal cancellation ends that
    // read.
    asio::cancellation_signal cancel;
    std::optional<Result> cancelled;
    p.ours->async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(cancel.slot(), [&](asio::error_code ec,
                                                                                                std::size_t n) {
                                cancelled = Result{ec, n};
                            }));
    p.after_a_moment([&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(p.run_until([&] { return cancelled.has_value(); }));
    EXPECT_EQ(cancelled->ec, asio::error::operation_aborted);

    std::optional<Result> empty;
    // A zero-length buffer must not complete inside the call; its handler runs only once the
    // context runs.
    p.ours->async_read_some(asio::buffer(buf, 0), [&](asio::error_code ec, std::size_t n) { empty = Result{ec, n}; });
    EXPECT_FALSE(empty) << "completed inside the call that started it";
    ASSERT_TRUE(p.run_until([&] { return empty.has_value(); }));
    EXPECT_FALSE(empty->ec);

    // Written after the cancelled read, so all five bytes arriving shows the cancellation consumed
    // none.
    asio::write(p.peer, asio::buffer(std::string("hello")));
    std::optional<Result> read;
    p.ours->async_read_some(asio::buffer(buf), [&](asio::error_code ec, std::size_t n) { read = Result{ec, n}; });
    ASSERT_TRUE(p.run_until([&] { return read.has_value(); }));
    EXPECT_FALSE(read->ec);
    EXPECT_EQ(std::string(buf, read->n), "hello");
}

} // namespace
} // namespace brackwen::net
