// The channel layer and the route's resources against real sshd: messages in
// the server's order, back-pressure that reaches the server, channels opened
// on a live terminal's route, and no descriptor or thread left behind by a route.

#include "session/session_manager.hpp"
#include "session/ssh_terminal.hpp"
#include "ssh/channel.hpp"
#include "peers/kbdint_server.hpp"
#include "ssh_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brackwen::test {
namespace {

using namespace std::chrono_literals;

struct Transcript {
    std::string out, err;
    std::vector<std::string> order; // "data", "eof", "exit 3", "signal TERM", "close", collapsed
};

void note(Transcript& t, std::string what) {
    if (t.order.empty() || t.order.back() != what) t.order.push_back(std::move(what));
}

// sshd sends the exit status as soon as its child ends, which can be before
// the child's last output has left its pipes or the end-of-file: the status may
// fall anywhere before the close. Data, end-of-file and close keep their order.
std::vector<std::string> in_protocol_order(std::vector<std::string> order) {
    auto status = std::find_if(order.begin(), order.end(),
                               [](const std::string& m) { return m.starts_with("exit") || m.starts_with("signal"); });
    if (status == order.end()) return order;
    std::string moved = *status;
    order.erase(status);
    std::vector<std::string> out;
    for (auto& m : order)
        if (out.empty() || out.back() != m) out.push_back(std::move(m));
    out.insert(std::find(out.begin(), out.end(), "close"), std::move(moved));
    return out;
}

asio::awaitable<Transcript> read_all(std::shared_ptr<ssh::Channel> channel) {
    Transcript t;
    for (;;) {
        std::optional<ssh::ChannelRead> message = co_await channel->read();
        if (!message) break;
        if (auto* d = std::get_if<ssh::ChannelData>(&*message)) {
            (d->extended ? t.err : t.out).append(d->bytes.begin(), d->bytes.end());
            note(t, "data");
        } else if (std::holds_alternative<ssh::ChannelEof>(*message)) {
            note(t, "eof");
        } else if (std::holds_alternative<ssh::ChannelClose>(*message)) {
            note(t, "close");
        } else if (auto* s = std::get_if<ssh::ChannelExitStatus>(&*message)) {
            note(t, "exit " + std::to_string(s->status));
        } else if (auto* g = std::get_if<ssh::ChannelExitSignal>(&*message)) {
            note(t, "signal " + g->name);
        }
    }
    co_return t;
}

asio::awaitable<Transcript> exec(std::shared_ptr<ssh::SshConnection> connection, std::string command, std::string input) {
    auto channel = co_await ssh::Channel::open_session(connection, 10s);
    co_await channel->request_exec(command, 10s);
    if (!input.empty()) co_await channel->write(std::vector<std::uint8_t>(input.begin(), input.end()));
    co_await channel->send_eof();
    auto t = co_await read_all(channel);
    co_return t;
}

// A started command whose output nobody reads yet.
asio::awaitable<std::shared_ptr<ssh::Channel>> started(std::shared_ptr<ssh::SshConnection> connection,
                                                       std::string command, ssh::ChannelOptions options = {}) {
    auto channel = co_await ssh::Channel::open_session(connection, 10s, options);
    co_await channel->request_exec(command, 10s);
    co_return channel;
}

class SshChannel : public SshFixture {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_, std::move(op), asio::use_future).get();
    }
};

TEST_F(SshChannel, ExecPassesDataEofExitAndCloseInTheServersOrder) {
    Sshd server(dir_.path() / "s");
    pin(server);
    auto conn = connect_ok(endpoint(server));
    ASSERT_TRUE(conn);
    struct Case {
        const char* command;
        std::string input;
        std::string out, err;
        std::vector<std::string> order;
    };
    std::vector<Case> cases = {
        {"printf out; printf err >&2; exit 3", "", "out", "err", {"data", "eof", "exit 3", "close"}},
        {"cat", "echoed through", "echoed through", "", {"data", "eof", "exit 0", "close"}},
        {"true", "", "", "", {"eof", "exit 0", "close"}},
        {"kill -TERM $$", "", "", "", {"eof", "signal TERM", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto t = run(exec(conn, c.command, c.input));
        EXPECT_EQ(t.out, c.out);
        EXPECT_EQ(t.err, c.err);
        EXPECT_EQ(in_protocol_order(t.order), c.order);
    }
    // A refused request is an answer, not a hang.
    auto refused = run([](std::shared_ptr<ssh::SshConnection> connection) -> asio::awaitable<ssh::RequestReply> {
        auto channel = co_await ssh::Channel::open_session(connection, 10s);
        ssh::ChannelRequest request = ssh::SubsystemRequest{"no-such-subsystem"};
        auto outcome = co_await channel->request(std::move(request), 10s);
        co_return outcome.reply;
    }(conn));
    EXPECT_NE(refused, ssh::RequestReply::accepted);
}

TEST_F(SshChannel, AFullQueueHoldsTheServerBack) {
    Sshd server(dir_.path() / "s");
    pin(server);
    auto conn = connect_ok(endpoint(server));
    ASSERT_TRUE(conn);
    auto marker = dir_.path() / "all-written";
    constexpr std::size_t total = 64u << 20; // far beyond the window, the socket buffers and the queue
    auto command = "head -c " + std::to_string(total) + " /dev/zero; touch " + marker.string();
    auto channel = run(started(conn, command, {.queue_bytes = 64 * 1024}));
    // Nobody reads: the server must still be writing a while later.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the server wrote everything while nobody read";
    auto t = run(read_all(channel));
    EXPECT_EQ(t.out.size(), total);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// Output the reader has not taken yet is handed over in larger pieces: they
// must never join the two streams or change their order.
TEST_F(SshChannel, OutputWaitingForTheReaderKeepsEachStreamWholeAndInOrder) {
    Sshd server(dir_.path() / "s");
    pin(server);
    auto conn = connect_ok(endpoint(server));
    ASSERT_TRUE(conn);
    auto marker = dir_.path() / "written";
    // Many small writes to each stream, switching back and forth.
    auto command = "i=0; while [ $i -lt 300 ]; do printf 'o%03d' $i; printf 'e%03d' $i >&2; "
                   "[ $((i % 50)) = 0 ] && printf 'O%03d' $i; i=$((i+1)); done; touch " +
                   marker.string();
    std::string out, err;
    for (int i = 0; i < 300; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "o%03d", i);
        out += piece;
        if (i % 50 == 0) {
            std::snprintf(piece, sizeof piece, "O%03d", i);
            out += piece;
        }
        std::snprintf(piece, sizeof piece, "e%03d", i);
        err += piece;
    }
    auto channel = run(started(conn, command));
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    auto t = run(read_all(channel));
    EXPECT_EQ(t.out, out);
    EXPECT_EQ(t.err, err);
    EXPECT_EQ(in_protocol_order(t.order), (std::vector<std::string>{"data", "eof", "exit 0", "close"}));
}

// A reader that gathers output is woken once its mark's worth of data waits,
// not for a smaller piece, and at once by the end of the stream.
TEST_F(SshChannel, AGatheringReaderIsWokenAtItsMarkAndByTheEnd) {
    Sshd server(dir_.path() / "s");
    pin(server);
    auto conn = connect_ok(endpoint(server));
    ASSERT_TRUE(conn);
    auto go = dir_.path() / "go", end = dir_.path() / "end";
    auto wait_for = [](const std::filesystem::path& p) {
        return "while [ ! -e " + p.string() + " ]; do sleep 0.02; done; ";
    };
    constexpr std::size_t mark = 256 * 1024, bulk = 300000;
    auto command = "printf x; " + wait_for(go) + "head -c " + std::to_string(bulk) + " /dev/zero; " + wait_for(end);
    auto channel = run(started(conn, command));
    auto wakes = std::make_shared<std::atomic<int>>(0);
    channel->wake_above(mark);
    channel->on_arrival([wakes] { ++*wakes; });
    // Takes data until `want` bytes came, for at most ten seconds.
    auto take = [&](std::size_t want) {
        std::size_t got = 0;
        for (int i = 0; i < 1000 && got < want; ++i) {
            while (auto m = channel->try_read())
                if (auto* d = std::get_if<ssh::ChannelData>(&*m)) got += d->bytes.size();
            if (got < want) std::this_thread::sleep_for(10ms);
        }
        return got;
    };
    auto wait_wakes = [&](int at_least) {
        for (int i = 0; i < 1000 && wakes->load() < at_least; ++i) std::this_thread::sleep_for(10ms);
        return wakes->load();
    };
    // The lone byte came before the listener, or after it, below the mark: either way it woke nobody.
    ASSERT_EQ(take(1), 1u);
    int before_bulk = wakes->load();
    EXPECT_EQ(before_bulk, 0) << "a piece below the mark woke the reader";
    std::ofstream(go.string()).close();
    EXPECT_GT(wait_wakes(before_bulk + 1), before_bulk) << "a mark's worth of data woke nobody";
    EXPECT_EQ(take(bulk), bulk);
    int before_end = wakes->load();
    std::ofstream(end.string()).close();
    EXPECT_GT(wait_wakes(before_end + 1), before_end) << "the end of the stream woke nobody";
    auto rest = run(read_all(channel));
    EXPECT_EQ(rest.out, "");
    EXPECT_EQ(in_protocol_order(rest.order), (std::vector<std::string>{"eof", "exit 0", "close"}));
}

TEST_F(SshChannel, ToolsOpenChannelsOnALiveTerminalsRoute) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b");
    pin(a);
    pin(b);
    auto route = endpoint(b);
    route.jump_hosts = {endpoint(a)};
    auto conn = connect_ok(route);
    ASSERT_TRUE(conn);
    auto sessions = session::SessionManager::create();
    auto id = run([](std::shared_ptr<ssh::SshConnection> connection, storage::ConnectionRoute target,
                     std::shared_ptr<session::SessionManager> table) -> asio::awaitable<std::string> {
        std::function<void(const RouteEvent&)> no_events;
        auto channel = co_await session::open_terminal_channel(connection, target, 2, no_events);
        session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), {}, {}, "127.0.0.1",
                                     target.port, target.username, nullptr};
        session::SessionEventSink sink([](const SessionEvent&) {});
        auto opened = co_await session::open_terminal(channel, info, 80, 24, std::nullopt, std::move(sink));
        co_return table->register_session(std::move(opened.parts), std::move(opened.task));
    }(conn, route, sessions));
    conn.reset(); // the session holds its route from here on

    auto live = sessions->live_ssh_session(id);
    ASSERT_TRUE(live);
    auto behind = session::ssh_route_of(live->info);
    ASSERT_TRUE(behind);
    auto t = run(exec(behind, "echo beside the terminal; exit 7", ""));
    EXPECT_EQ(t.out, "beside the terminal\n");
    EXPECT_EQ(in_protocol_order(t.order), (std::vector<std::string>{"data", "eof", "exit 7", "close"}));
    EXPECT_TRUE(sessions->live_ssh_session(id)) << "the tool's channel ended the terminal";

    auto removed = sessions->remove(id);
    ASSERT_TRUE(removed);
    removed->close.send(Unit{});
}

// Starting the terminal against a server scripted to refuse, close or stay
// silent: each way the start fails has its own text, and nothing runs. The
// reply and start limits are shortened.
TEST_F(SshChannel, TerminalStartFailuresSayWhatHappened) {
    using A = RequestAnswer;
    session::TerminalLimits quick_reply{10s, 10s, 300ms, 300ms};
    session::TerminalLimits quick_start{10s, 300ms, 10s, 300ms};
    struct Case {
        const char* name;
        TerminalScript script;
        session::TerminalLimits limits;
        std::string error;
    };
    const Case cases[] = {
        {"pty refused", {A::failure, A::success}, {}, "Remote server rejected PTY request"},
        {"shell refused", {A::success, A::failure}, {}, "Remote server rejected shell request"},
        {"channel closed at the pty request", {A::close_channel, A::success}, {}, "Channel closed during PTY"},
        {"channel closed at the shell request", {A::success, A::close_channel}, {}, "Channel closed during shell"},
        {"no reply to the pty request", {A::silence, A::success}, quick_reply,
         "Timed out waiting for PTY acknowledgement"},
        {"no reply to the shell request", {A::success, A::silence}, quick_reply,
         "Timed out waiting for shell acknowledgement"},
        {"start past its limit", {A::silence, A::success}, quick_start, "Timed out starting the remote terminal"},
        {"started", {A::success, A::success}, {}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KbdintServer server(dir_.path() / ("t" + std::to_string(n++)), {{}, false, c.script});
        trust_->trust_host_key("127.0.0.1:" + std::to_string(server.port()), "ssh-ed25519", server.host_fingerprint());
        context_.answerer = std::make_shared<ScriptedAnswerer>(std::vector<std::vector<std::string>>{});
        auto target = endpoint(server.port(), AuthType::interactive);
        auto conn = connect_ok(target);
        ASSERT_TRUE(conn);
        auto statuses = std::make_shared<std::vector<std::string>>();
        auto outcome = run([](std::shared_ptr<ssh::SshConnection> connection, storage::ConnectionRoute target,
                              session::TerminalLimits limits,
                              std::shared_ptr<std::vector<std::string>> seen) -> asio::awaitable<std::string> {
            std::function<void(const RouteEvent&)> no_events;
            auto channel = co_await session::open_terminal_channel(connection, target, 1, no_events, limits);
            session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), {}, {},
                                         "127.0.0.1", target.port, target.username, nullptr};
            session::SessionEventSink sink([seen](const SessionEvent& e) {
                if (auto* s = std::get_if<StatusEvent>(&e)) seen->push_back(s->state);
            });
            try {
                auto opened = co_await session::open_terminal(channel, info, 80, 24, std::nullopt, std::move(sink), limits);
                opened.parts.close.send(Unit{});
                co_await opened.task.wait();
            } catch (const Error& e) {
                co_return e.message();
            }
            co_return "";
        }(conn, target, c.limits, statuses));
        EXPECT_EQ(outcome, c.error);
        // "connected" only for a terminal that started.
        EXPECT_EQ(std::count(statuses->begin(), statuses->end(), "connected"), c.error.empty() ? 1 : 0);
    }
}

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The names of this process's threads, for a failure message.
std::string thread_names() {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// A joined thread stays listed for a moment: pthread_join returns when the
// kernel clears the thread's id, before it finishes the exit and unlists it.
// Waits (bounded) for the count to come back; a thread that stays is a leak.
std::size_t settled_thread_count(std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t n = entries("/proc/self/task");
    while (n != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        n = entries("/proc/self/task");
    }
    return n;
}

// BRACKWEN_ROUTE_CYCLES=2000 for the long run.
TEST_F(SshChannel, ConnectAndCloseCyclesLeaveNoDescriptorsOrThreads) {
    std::size_t cycles = 50;
    if (const char* env = std::getenv("BRACKWEN_ROUTE_CYCLES")) cycles = std::stoul(env);
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b");
    pin(a);
    pin(b);
    auto jump = endpoint(b);
    jump.jump_hosts = {endpoint(a)};
    auto wrong = endpoint(b);
    wrong.password = "nope";
    auto wrong_behind_jump = jump;
    wrong_behind_jump.password = "nope";
    struct Case {
        const char* name;
        storage::ConnectionRoute route;
        bool logs_in;
    };
    std::vector<Case> cases = {
        {"direct", endpoint(b), true},
        {"over a jump host", jump, true},
        {"failed login", wrong, false},
        {"failed login behind a jump host", wrong_behind_jump, false},
    };
    auto cycle = [&](const Case& c) {
        auto r = connect(c.route);
        EXPECT_EQ(std::holds_alternative<std::shared_ptr<ssh::SshConnection>>(r), c.logs_in)
            << (std::holds_alternative<Error>(r) ? std::get<Error>(r).full_chain() : "connected");
    };
    for (const auto& c : cases) cycle(c); // the resolver's thread and libssh's set-up are made once
    // Released routes end on their own threads; counting waits until they are joined.
    ASSERT_TRUE(ssh::SshReactor::join_all(std::chrono::seconds(10)));
    auto fds = entries("/proc/self/fd");
    auto threads = entries("/proc/self/task");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < cycles && !HasFailure(); ++i) cycle(c);
        ASSERT_TRUE(ssh::SshReactor::join_all(std::chrono::seconds(10)));
        EXPECT_EQ(entries("/proc/self/fd"), fds);
        EXPECT_EQ(settled_thread_count(threads), threads) << thread_names();
    }
}

} // namespace
} // namespace brackwen::test
