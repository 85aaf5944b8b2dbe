// The read-ahead under libssh must be invisible to the reader: the same
// bytes in the same order whatever sizes are asked for, the end of the
// stream after the last byte, and a poll that neither sleeps on bytes it
// holds nor keeps the other descriptors of the poll waiting.

#include "ssh/read_ahead.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace brackwen::ssh {
namespace {

struct Pair {
    int ours = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    ~Pair() {
        if (ours >= 0) ::close(ours);
        if (peer >= 0) ::close(peer);
    }
    void close_peer() { ::close(std::exchange(peer, -1)); }
};

void write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
}

int poll_in(int fd, pollfd* out = nullptr) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (out) *out = p;
    return rc;
}

TEST(ReadAhead, HandsOutTheSameStreamInAnySizesAndThenItsEnd) {
    Pair pair;
    ReadAhead ahead(pair.ours);
    const auto sent = testing::random_bytes(3 * 1024 * 1024 + 17, 7);
    std::thread writer([&] {
        write_all(pair.peer, sent);
        ::shutdown(pair.peer, SHUT_WR);
    });
    const std::size_t sizes[] = {4096, 1, 7000, 300000, 13};
    std::string got;
    std::size_t most_held = 0;
    char piece[300000];
    for (int i = 0;; ++i) {
        ssize_t n = ::recv(pair.ours, piece, sizes[i % std::size(sizes)], 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(piece, static_cast<std::size_t>(n));
        most_held = std::max(most_held, ahead.buffered());
    }
    writer.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or in another order";
    EXPECT_GT(most_held, 4096u) << "the socket was never read ahead";
    EXPECT_EQ(::recv(pair.ours, piece, 4096, 0), 0);
}

TEST(ReadAhead, PollReportsHeldBytesAndStillTheOtherDescriptors) {
    Pair pair, other;
    ReadAhead ahead(pair.ours);
    write_all(pair.peer, std::string(100000, 'x'));
    char piece[4096];
    ASSERT_EQ(::recv(pair.ours, piece, 100, 0), 100);
    ASSERT_GT(ahead.buffered(), 0u);

    // Nothing left in the socket itself, and yet it is readable.
    pollfd p{};
    EXPECT_EQ(poll_in(pair.ours, &p), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    // Peeking leaves the bytes where they are.
    const auto held = ahead.buffered();
    EXPECT_EQ(::recv(pair.ours, piece, 10, MSG_PEEK), 10);
    EXPECT_EQ(ahead.buffered(), held);

    // Another descriptor of the same poll turns up within a few answers.
    write_all(other.peer, "y");
    bool seen = false;
    for (int i = 0; i < 64 && !seen; ++i) {
        pollfd both[2] = {{pair.ours, POLLIN, 0}, {other.ours, POLLIN, 0}};
        ASSERT_GE(::poll(both, 2, 0), 1);
        EXPECT_TRUE(both[0].revents & POLLIN);
        seen = both[1].revents & POLLIN;
    }
    EXPECT_TRUE(seen);

    // Unregistered, the socket is the kernel's again: what was held is dropped.
    ahead.reset();
    EXPECT_EQ(poll_in(pair.ours), 0);
}

TEST(ReadAhead, ASocketNeverRegisteredOrRegisteredTwiceIsReadPlainly) {
    Pair pair;
    write_all(pair.peer, "abcdef");
    char piece[16];
    ASSERT_EQ(::recv(pair.ours, piece, 2, 0), 2);
    EXPECT_EQ(poll_in(pair.ours), 1); // the kernel's own answer: four bytes left

    ReadAhead first(pair.ours);
    ReadAhead second(pair.ours); // ignored: the first stays in charge
    ASSERT_EQ(::recv(pair.ours, piece, 1, 0), 1);
    EXPECT_EQ(piece[0], 'c');
    second.reset();
    EXPECT_EQ(first.buffered(), 3u);
    pair.close_peer();
    ASSERT_EQ(::recv(pair.ours, piece, sizeof piece, 0), 3);
    EXPECT_EQ(std::string(piece, 3), "def");
    EXPECT_EQ(::recv(pair.ours, piece, sizeof piece, 0), 0);
}

// libssh closes a socket itself when its transport fails, before the route
// drops its registration: the next descriptor under that number is not the
// registered socket, and the late reset must not take its registration.
TEST(ReadAhead, AClosedSocketsNumberOpenedAgainIsNotTheRegisteredSocket) {
    auto old = std::make_unique<Pair>();
    write_all(old->peer, "stale bytes");
    ReadAhead late(old->ours);
    char piece[64];
    ASSERT_EQ(::recv(old->ours, piece, 1, 0), 1);
    ASSERT_GT(late.buffered(), 0u);
    int number = old->ours;
    ::close(std::exchange(old->ours, -1));

    Pair fresh;
    ASSERT_EQ(fresh.ours, number) << "the lowest free number is reused";
    EXPECT_EQ(poll_in(fresh.ours), 0) << "held bytes of the closed socket reported as the new one's";
    write_all(fresh.peer, "new");
    ReadAhead current(fresh.ours);
    late.reset();
    ASSERT_EQ(::recv(fresh.ours, piece, 1, 0), 1);
    EXPECT_EQ(piece[0], 'n');
    EXPECT_EQ(current.buffered(), 2u) << "the new socket is read ahead under its own registration";
    ASSERT_EQ(::recv(fresh.ours, piece, sizeof piece, 0), 2);
    EXPECT_EQ(std::string(piece, 2), "ew");
}

} // namespace
} // namespace brackwen::ssh
