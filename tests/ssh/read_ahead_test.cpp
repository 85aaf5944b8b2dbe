// The read-ahead under libssh must be invisible to the reader: the same
// bytes in the same order whatever sizes are asked for, the end of the
// stream after the last byte, and a poll that neither sleeps on bytes it
// holds nor keeps the other descriptors of the poll waiting. libssh alone
// reads through it: a libssh that reads, waits or closes some other way
// would strand bytes the read-ahead holds, so every byte a real route's
// sessions read must have come through it.

#include "ssh/read_ahead.hpp"

#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/library_imports.hpp"
#include "ssh_test_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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
    int rc = buffered_poll(&p, 1, 0);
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
        // libssh reads a socket with recv, and any other descriptor with read.
        std::size_t size = sizes[i % std::size(sizes)];
        ssize_t n = i % 2 ? buffered_read(pair.ours, piece, size) : buffered_recv(pair.ours, piece, size, 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(piece, static_cast<std::size_t>(n));
        most_held = std::max(most_held, ahead.buffered());
    }
    writer.join();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or in another order";
    EXPECT_GT(most_held, 4096u) << "the socket was never read ahead";
    EXPECT_EQ(buffered_recv(pair.ours, piece, 4096, 0), 0);
}

TEST(ReadAhead, PollReportsHeldBytesAndStillTheOtherDescriptors) {
    Pair pair, other;
    ReadAhead ahead(pair.ours);
    write_all(pair.peer, std::string(100000, 'x'));
    char piece[4096];
    ASSERT_EQ(buffered_recv(pair.ours, piece, 100, 0), 100);
    ASSERT_GT(ahead.buffered(), 0u);

    // Nothing left in the socket itself, and yet it is readable.
    pollfd p{};
    EXPECT_EQ(poll_in(pair.ours, &p), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    // Peeking leaves the bytes where they are.
    const auto held = ahead.buffered();
    EXPECT_EQ(buffered_recv(pair.ours, piece, 10, MSG_PEEK), 10);
    EXPECT_EQ(ahead.buffered(), held);

    // Another descriptor of the same poll turns up within a few answers.
    write_all(other.peer, "y");
    bool seen = false;
    for (int i = 0; i < 64 && !seen; ++i) {
        pollfd both[2] = {{pair.ours, POLLIN, 0}, {other.ours, POLLIN, 0}};
        ASSERT_GE(buffered_poll(both, 2, 0), 1);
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
    ASSERT_EQ(buffered_recv(pair.ours, piece, 2, 0), 2);
    EXPECT_EQ(poll_in(pair.ours), 1); // the kernel's own answer: four bytes left

    ReadAhead first(pair.ours);
    ReadAhead second(pair.ours); // ignored: the first stays in charge
    ASSERT_EQ(buffered_recv(pair.ours, piece, 1, 0), 1);
    EXPECT_EQ(piece[0], 'c');
    second.reset();
    EXPECT_EQ(first.buffered(), 3u);
    pair.close_peer();
    ASSERT_EQ(buffered_recv(pair.ours, piece, sizeof piece, 0), 3);
    EXPECT_EQ(std::string(piece, 3), "def");
    EXPECT_EQ(buffered_recv(pair.ours, piece, sizeof piece, 0), 0);
}

// libssh closes a socket itself when its transport fails, before the route
// drops its registration: the next descriptor under that number is not the
// registered socket, and the late reset must not take its registration.
TEST(ReadAhead, AClosedSocketsNumberOpenedAgainIsNotTheRegisteredSocket) {
    auto old = std::make_unique<Pair>();
    write_all(old->peer, "stale bytes");
    ReadAhead late(old->ours);
    char piece[64];
    ASSERT_EQ(buffered_recv(old->ours, piece, 1, 0), 1);
    ASSERT_GT(late.buffered(), 0u);
    int number = old->ours;
    buffered_close(std::exchange(old->ours, -1));

    Pair fresh;
    ASSERT_EQ(fresh.ours, number) << "the lowest free number is reused";
    EXPECT_EQ(poll_in(fresh.ours), 0) << "held bytes of the closed socket reported as the new one's";
    write_all(fresh.peer, "new");
    ReadAhead current(fresh.ours);
    late.reset();
    ASSERT_EQ(buffered_recv(fresh.ours, piece, 1, 0), 1);
    EXPECT_EQ(piece[0], 'n');
    EXPECT_EQ(current.buffered(), 2u) << "the new socket is read ahead under its own registration";
    ASSERT_EQ(buffered_recv(fresh.ours, piece, sizeof piece, 0), 2);
    EXPECT_EQ(std::string(piece, 2), "ew");
}

// What the process finds under each name: never this program's own.
TEST(ReadAhead, OnlyLibsshsImportsLeadToIt) {
    ASSERT_EQ(read_ahead_fault(), std::nullopt);
    auto library = LibraryImports::linked("libssh.so");
    ASSERT_TRUE(library) << "libssh is not a loaded shared library";
    const std::pair<const char*, void*> calls[] = {
        {"recv", reinterpret_cast<void*>(&buffered_recv)},
        {"read", reinterpret_cast<void*>(&buffered_read)},
        {"poll", reinterpret_cast<void*>(&buffered_poll)},
        {"close", reinterpret_cast<void*>(&buffered_close)},
    };
    Dl_info program{}, found{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&poll_in), &program), 0);
    for (const auto& [name, ours] : calls) {
        SCOPED_TRACE(name);
        if (library->imports(name)) {
            EXPECT_EQ(library->bound(name), ours) << library->soname() << " calls it elsewhere";
        }
        void* global = ::dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(global, nullptr);
        ASSERT_NE(::dladdr(global, &found), 0);
        EXPECT_NE(found.dli_fbase, program.dli_fbase) << "the program defines it for the whole process";
    }

    // The program's own poll of a registered socket asks the kernel alone.
    Pair pair;
    ReadAhead ahead(pair.ours);
    write_all(pair.peer, "abc");
    char piece[1];
    ASSERT_EQ(buffered_recv(pair.ours, piece, 1, 0), 1);
    ASSERT_EQ(ahead.buffered(), 2u);
    pollfd p{pair.ours, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(poll_in(pair.ours), 1);
}

// A library preloaded under a name like libssh's comes before the real one
// among the loaded objects; the harness still reads through the libssh it
// links, and starts.
TEST(ReadAheadLinkedLibrary, APreloadedLibraryNamedLikeLibsshIsNotTakenForIt) {
    testing::TempDir dir;
    // AddressSanitizer wants its runtime ahead of every preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
    auto r = testing::run_ipc({"get_local_home_dir", "{}"},
                              {{"LD_PRELOAD", BRACKWEN_LIBSSH_DECOY},
                               {"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"},
                               {"HOME", dir.path().string()},
                               {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                              "");
    ASSERT_NE(r.err.find("libssh decoy loaded"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot start"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(dir.path().string()), std::string::npos) << r.out;
}

class ReadAheadUnderLibssh : public test::SshFixture {};

// A libssh that read its socket some other way would show here first: its
// own count of bytes read would run ahead of what the read-ahead handed out.
TEST_F(ReadAheadUnderLibssh, EveryByteARouteReadCameThroughIt) {
    test::Sshd jump(dir_.path() / "j"), target(dir_.path() / "t");
    pin(jump);
    pin(target);
    auto route = endpoint(target);
    route.jump_hosts = {endpoint(jump)};
    auto connection = connect_ok(route);
    ASSERT_TRUE(connection);
    constexpr std::uint64_t sent = 4'000'000;
    auto download = [](std::shared_ptr<SshConnection> conn) -> asio::awaitable<std::uint64_t> {
        using namespace std::chrono_literals;
        auto channel = co_await Channel::open_session(conn, 10s);
        co_await channel->request_exec("head -c " + std::to_string(sent) + " /dev/zero", 10s);
        std::uint64_t total = 0;
        while (auto next = co_await channel->read()) {
            if (auto* data = std::get_if<ChannelData>(&*next)) total += data->bytes.size();
            if (std::holds_alternative<ChannelClose>(*next)) break;
        }
        co_return total;
    };
    EXPECT_EQ(asio::co_spawn(io_, download(connection), asio::use_future).get(), sent);

    struct Counts {
        std::uint64_t handed_out, read;
    };
    std::vector<Counts> hops;
    asio::co_spawn(io_, on_reactor(connection->reactor(), [&] {
                       for (const auto& hop : connection->state().hops)
                           hops.push_back({hop->read_ahead.handed_out(), hop->transported.in_bytes});
                   }),
                   asio::use_future)
        .get();
    ASSERT_EQ(hops.size(), 2u);
    for (std::size_t i = 0; i < hops.size(); ++i) {
        EXPECT_GT(hops[i].read, sent) << "hop " << i + 1;
        EXPECT_EQ(hops[i].handed_out, hops[i].read) << "hop " << i + 1 << ": libssh read past the read-ahead";
    }
}

} // namespace
} // namespace brackwen::ssh
