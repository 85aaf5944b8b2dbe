// The route thread's life: releasing a route never waits for its thread, a
// wait on a step that the route drops still ends, and every thread is joined.
// The ready set's edges, which pumps rely on to neither spin nor miss input.

#include "ssh/ssh_reactor.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace brackwen::ssh {
namespace {

using namespace std::chrono_literals;

TEST(SshReactor, ReleasingARouteNeverWaitsForItsThreadAndEveryThreadIsJoined) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);

    auto reactor = std::make_unique<SshReactor>();
    // A library call that hangs, as a read from a stalled mount would.
    std::promise<void> busy, go;
    auto go_signal = go.get_future();
    std::atomic<bool> still_busy{true};
    reactor->post([&] {
        busy.set_value();
        go_signal.wait_for(10s);
        still_busy = false;
    });
    busy.get_future().wait();
    // A waiter whose step never finishes by itself.
    std::function<std::optional<int>()> never = []() -> std::optional<int> { return std::nullopt; };
    auto waiting = asio::co_spawn(io, reactor->run<int>(never), asio::use_future);
    io.poll(); // the waiter hands its step to the route and waits
    std::thread worker([&] { io.run(); });

    reactor.reset();
    EXPECT_TRUE(still_busy) << "the releasing thread waited for the route's thread";
    go.set_value();

    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the dropped step left its waiter waiting";
    auto outcome = waiting.get();
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "The SSH connection is closed");
    }
    EXPECT_TRUE(SshReactor::join_all(5s));
    EXPECT_EQ(SshReactor::unjoined_threads(), 0u);

    // A route released on its own thread (its last owner was a step) is joined all the same.
    auto own = std::make_shared<std::unique_ptr<SshReactor>>(std::make_unique<SshReactor>());
    std::promise<void> released;
    (*own)->post([own, &released]() mutable {
        own->reset();
        released.set_value();
    });
    released.get_future().wait();
    EXPECT_TRUE(SshReactor::join_all(5s));
    EXPECT_EQ(SshReactor::unjoined_threads(), 0u);

    work.reset();
    worker.join();
}

struct SocketPair {
    int ours = -1, peer = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair() {
        ::close(ours);
        ::close(peer);
    }
};

// Reads what waits, as a pump does: a short read marks the socket drained.
std::string drain(int fd, ReadySet::Ready& ready) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n < static_cast<ssize_t>(sizeof buf) && !ready.hangup) ready.in = false;
        if (n <= 0 || !ready.in) return got;
    }
}

TEST(SshReactor, ReadySetReportsEachEdgeOnceAndAPeersEnd) {
    ReadySet set;
    SocketPair a, b;
    ASSERT_GE(a.ours, 0);
    ASSERT_GE(b.ours, 0);
    ReadySet::Ready ra, rb;
    set.watch(a.ours, &ra);
    set.watch(b.ours, &rb);
    set.collect(); // the first edges: both writable
    ra = rb = ReadySet::Ready{false, false, false};

    // Bytes for one socket turn only that one readable, and only once.
    ASSERT_EQ(::send(a.peer, "abc", 3, 0), 3);
    EXPECT_TRUE(set.collect());
    EXPECT_TRUE(ra.in);
    EXPECT_FALSE(rb.in);
    EXPECT_EQ(drain(a.ours, ra), "abc");
    EXPECT_FALSE(ra.in);
    EXPECT_FALSE(set.collect()) << "a drained socket was reported again";

    // Bytes and the peer's end together: the end is kept, so the owner reads to it.
    ASSERT_EQ(::send(b.peer, "tail", 4, 0), 4);
    ::shutdown(b.peer, SHUT_WR);
    EXPECT_TRUE(set.collect());
    EXPECT_TRUE(rb.hangup);
    EXPECT_EQ(drain(b.ours, rb), "tail");
    EXPECT_TRUE(rb.in) << "a short read before the end marked the socket drained";
    EXPECT_EQ(::recv(b.ours, nullptr, 0, MSG_DONTWAIT), 0);

    // A full socket is reported writable again once its peer reads.
    std::string chunk(65536, 'x');
    while (::send(a.ours, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    ra.out = false;
    EXPECT_FALSE(set.collect());
    char sink[65536];
    while (::recv(a.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(set.collect());
    EXPECT_TRUE(ra.out);

    // The wake-up is drained and is no socket's readiness.
    set.wake();
    set.wake();
    EXPECT_FALSE(set.collect());
    EXPECT_FALSE(set.collect());

    set.unwatch(a.ours);
    set.unwatch(b.ours);
}

} // namespace
} // namespace brackwen::ssh
