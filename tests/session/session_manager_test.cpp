/*
 * Tests the session manager, the command router and the input queue, using fake terminals. The
 * Sessions fixture installs an AppState whose session table is a real SessionManager. It spawns
 * run_remote_terminal_session over a FakeTerminal on the harness runtime and registers each task
 * with its input sender, close one-shot and optional SSH info. Tests drive sessions through the
 * app's commands while output and status events gather in an EventLog. The InputQueue tests work
 * the queue directly on io_contexts: a full queue waiting, a receiver that stops taking input, and
 * draining after the last sender goes.
 */
#include "session/session_manager.hpp"

#include "session/fake_terminal.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace brackwen::session {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;
using testing::FakeTerminal;

// Blocks until the awaitable finishes on io; another thread must be running io, or get never
// returns.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
}

// Gets the queue's answer to a single send, waiting for it the same way.
bool send_now(asio::io_context& io, const InputSender& tx, SessionInput message) {
    return asio::co_spawn(io, tx.send(std::move(message)), asio::use_future).get();
}
// tx is taken by value, so the coroutine frame keeps its own sender alive while the send waits.
asio::awaitable<bool> send_later(InputSender tx, SessionInput message) {
    bool accepted = co_await tx.send(std::move(message));
    co_return accepted;
}

// closed reports gone, which LiveSshLookup flips to make the connection look dead.
class FakeConnection : public SessionConnection {
public:
    bool closed() const override { return gone; }
    std::atomic<bool> gone{false};
};

// The real router over an AppState whose table holds fake terminals.
class Sessions : public ::testing::Test {
protected:
    // What a test keeps of one opened session: its id, the fake channel, the log the sink writes
    // to, and the slot where a disconnect cause can be recorded.
    struct Open {
        std::string id;
        std::shared_ptr<FakeTerminal> term;
        std::shared_ptr<EventLog> log;
        std::shared_ptr<DisconnectSlot> slot;
    };

    void SetUp() override {
        // The fixture's manager is shared, so router commands and direct calls see one table.
        auto state = std::make_shared<AppState>();
        state->sessions = sessions;
        h.app.states().manage(state);
    }
    // Sessions end while the runtime still runs: their queues point at it.
    void TearDown() override {
        for (auto& o : opened) {
            close_session(*sessions, o.id);
            // Each session must close its channel and leave the table.
            EXPECT_TRUE(eventually([&] { return o.term->closed.load() && !sessions->contains(o.id); }));
        }
        opened.clear();
    }

    // Defaults: a plain shell, a 2 s grace after end of file, SSH info present and no congestion
    // callback.
    Open open(bool tmux = false, std::chrono::milliseconds eof_grace = 2s,
              std::optional<SshSessionInfo> ssh = SshSessionInfo{}, Congestion congestion = {}) {
        Open o{{}, std::make_shared<FakeTerminal>(), std::make_shared<EventLog>(), std::make_shared<DisconnectSlot>()};
        // Receivers go to the task and senders to the registration, so commands reach the task
        // only through the table.
        auto [input, input_rx] = make_input_queue();
        auto [close, close_rx] = make_one_shot<Unit>();
        SessionEventSink sink(o.log->sender());
        sink.set_congestion(std::move(congestion));
        TerminalTask task{std::move(sink), std::move(input_rx), o.term, o.slot, std::move(close_rx), tmux, eof_grace};
        auto handle = spawn_session_task(h.runtime.io().get_executor(), run_remote_terminal_session(std::move(task)));
        // The session id comes from registration, not from the task.
        o.id = sessions->register_session({std::move(input), std::move(close), std::move(ssh)}, std::move(handle));
        opened.push_back(o);
        return o;
    }

    // Writes each character as its unsigned byte value, 0 to 255, in a JSON array.
    std::string bytes(const std::string& s) {
        json::Value list = json::Value::array();
        for (unsigned char c : s) list.push_back(c);
        return list.dump();
    }
    brackwen::testing::Answer type_into(const std::string& id, const std::string& text) {
        return h.call("write_session", R"({"sessionId":")" + id + R"(","data":)" + bytes(text) + "}");
    }

    std::shared_ptr<SessionManager> sessions = SessionManager::create();
    brackwen::testing::AppHarness h;
    std::vector<Open> opened;
};

TEST_F(Sessions, InputReachesTheChannelAndOutputPrecedesTheFinalStatus) {
    auto s = open();
    s.term->deliver_text("welcome\r\n");
    ASSERT_TRUE(eventually([&] { return s.log->output() == "welcome\r\n"; }));

    EXPECT_TRUE(type_into(s.id, "ls\n").ok);
    // A 0 by 0 size reaches the channel as 1 by 1.
    EXPECT_TRUE(h.call("resize_session", R"({"sessionId":")" + s.id + R"(","cols":0,"rows":0})").ok);
    EXPECT_TRUE(h.call("resize_session", R"({"sessionId":")" + s.id + R"(","cols":120,"rows":40})").ok);
    EXPECT_TRUE(type_into(s.id, "").ok); // nothing is sent for no bytes
    // Input is handled in order, so once both sizes have arrived the earlier write has too.
    ASSERT_TRUE(eventually([&] { return s.term->sizes().size() == 2; }));
    EXPECT_EQ(s.term->written(), "ls\n");
    // The empty write sent nothing, which leaves one write in all.
    EXPECT_EQ(s.term->writes(), 1);
    EXPECT_EQ(s.term->sizes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {120, 40}}));

    s.term->deliver_text("bye");
    // Exit status 0, then end of file, then close: the status comes after every byte of output and
    // names the exit status.
    s.term->deliver(ChannelExitStatus{0});
    s.term->deliver(ChannelEof{});
    s.term->deliver(ChannelClose{});
    ASSERT_TRUE(s.log->wait_for_status("closed"));
    auto events = s.log->events();
    EXPECT_EQ(s.log->output(), "welcome\r\nbye");
    EXPECT_TRUE(std::holds_alternative<StatusEvent>(events.back())) << "status after all output";
    EXPECT_EQ(s.log->last_status()->message, "Remote shell exited (status 0)");
    EXPECT_TRUE(eventually([&] { return !sessions->contains(s.id) && s.term->closed; })) << "watcher removes it";
    // Once the watcher has removed the entry, input finds no session.
    EXPECT_EQ(h.error("write_session", R"({"sessionId":")" + s.id + R"(","data":[1]})"), "Session not found");
}

// The end of the program: sessions still open, and one closed a moment
// before, have all ended (final status sent, channel closed) when close_all returns.
// Keystrokes arrive as one call each, faster than they are answered; on
// several workers they must still reach the session in the order typed.
TEST_F(Sessions, KeystrokesSentWithoutWaitingArriveInOrder) {
    // Calls are routed without waiting for answers. Every 50th call is a resize, so 12 of the 600
    // calls write nothing and 588 bytes are expected, in typed order.
    auto s = open();
    std::string typed;
    for (int i = 0; i < 600; ++i) typed += static_cast<char>('a' + i % 26);
    std::vector<std::future<bool>> answers;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        auto promise = std::make_shared<std::promise<bool>>();
        answers.push_back(promise->get_future());
        Invocation inv;
        inv.command = i % 50 == 49 ? "resize_session" : "write_session";
        inv.payload = json::Value::parse(i % 50 == 49 ? R"({"sessionId":")" + s.id + R"(","cols":100,"rows":30})"
                                                      : R"({"sessionId":")" + s.id + R"(","data":)" +
                                                            bytes(std::string(1, typed[i])) + "}");
        inv.window = "main";
        // Each call's answer sets its own promise.
        inv.respond = [promise](bool ok, std::string) { promise->set_value(ok); };
        ASSERT_TRUE(h.router.route(std::move(inv)));
    }
    // Every call must be answered ok before the written bytes are compared.
    for (auto& a : answers) EXPECT_TRUE(a.get());
    std::string expected;
    for (std::size_t i = 0; i < typed.size(); ++i)
        if (i % 50 != 49) expected += typed[i];
    ASSERT_TRUE(eventually([&] { return s.term->written().size() == expected.size(); }));
    EXPECT_EQ(s.term->written(), expected);
}

TEST_F(Sessions, CloseAllEndsEverySessionTaskBeforeItReturns) {
    auto a = open();
    // b is a tmux session; c is closed just before close_all runs.
    auto b = open(true);
    auto c = open();
    a.term->deliver_text("still running");
    ASSERT_TRUE(eventually([&] { return a.log->output() == "still running"; }));
    close_session(*sessions, c.id);
    // close_all gets 5 s and must report success.
    EXPECT_TRUE(sessions->close_all(5s));
    for (const auto* s : {&a, &b, &c}) {
        ASSERT_TRUE(s->log->last_status()) << s->id;
        EXPECT_EQ(s->log->last_status()->state, "closed") << s->id;
        EXPECT_EQ(s->log->last_status()->message, "SSH session closed") << s->id;
        EXPECT_TRUE(s->term->closed) << s->id << ": its task ended without closing the channel";
        EXPECT_FALSE(sessions->contains(s->id));
    }
    EXPECT_EQ(h.error("write_session", R"({"sessionId":")" + a.id + R"(","data":[1]})"), "Session not found");
}

TEST_F(Sessions, OutputWaitsWhileThePageIsBehindAndCloseStillWorks) {
    auto behind = std::make_shared<std::atomic<bool>>(true);
    // The congestion callback reads behind; while it is true, the page counts as behind.
    auto s = open(false, 2s, SshSessionInfo{}, [behind] { return behind->load(); });
    s.term->deliver_text("held");
    std::this_thread::sleep_for(50ms);
    // Text delivered while the page is behind stays in the fake channel.
    EXPECT_EQ(s.log->output(), "") << "nothing is taken from the channel while the page is behind";
    behind->store(false);
    ASSERT_TRUE(eventually([&] { return s.log->output() == "held"; }));

    // The page is behind again with " more" waiting, and the close must not wait for the page.
    behind->store(true);
    s.term->deliver_text(" more");
    EXPECT_TRUE(h.call("close_session", R"({"sessionId":")" + s.id + R"("})").ok);
    ASSERT_TRUE(s.log->wait_for_status("closed"));
    EXPECT_EQ(s.log->last_status()->message, "SSH session closed");
}

TEST_F(Sessions, OutputThatNeverRunsDryStillLetsTheSessionClose) {
    auto s = open();
    // Every take leaves more to read, so the task never finds the channel empty.
    s.term->endless_output = true;
    s.term->deliver_text("go"); // wakes the task; from then on there is always more
    ASSERT_TRUE(eventually([&] { return s.log->output().size() > 1000; }));
    EXPECT_TRUE(h.call("close_session", R"({"sessionId":")" + s.id + R"("})").ok);
    ASSERT_TRUE(s.log->wait_for_status("closed"));
    EXPECT_EQ(s.log->last_status()->message, "SSH session closed");
}

TEST_F(Sessions, ACloseIsSeenWithinAQuarterMebibyteOfOutputThatNeverRunsDry) {
    auto s = open();
    // 64 KiB per take, so 4 takes make up the quarter mebibyte.
    s.term->endless_piece = 64 * 1024;
    std::atomic<int> taken_at_close{-1};
    s.term->on_endless_take = [&] {
        // The close comes as the task starts taking endless output.
        int none = -1;
        // Only the first take swaps -1 for the count, so close_session runs once and
        // taken_at_close holds the number of pieces taken before it.
        if (taken_at_close.compare_exchange_strong(none, s.term->endless_taken.load())) close_session(*sessions, s.id);
    };
    s.term->endless_output = true;
    s.term->deliver_text("go");
    ASSERT_TRUE(s.log->wait_for_status("closed"));
    // At most 4 * 64 KiB = 256 KiB may be taken after the close.
    EXPECT_LE(s.term->endless_taken.load() - taken_at_close.load(), 4) << "64 KiB pieces taken after the close";
}

TEST_F(Sessions, OutputLeftWhileThePageWasBehindIsTakenOnceItCatchesUp) {
    // The page is behind at exactly one look, whichever it is.
    for (int behind_at : {1, 2, 3}) {
        auto looks = std::make_shared<std::atomic<int>>(0);
        // looks counts every congestion look, and the page is behind only at look behind_at.
        // Output skipped at that look must still be taken at a later one.
        auto s = open(false, 2s, SshSessionInfo{}, [looks, behind_at] { return ++*looks == behind_at; });
        s.term->deliver_text("out");
        EXPECT_TRUE(eventually([&] { return s.log->output() == "out"; })) << "behind at look " << behind_at;
    }
}

TEST_F(Sessions, CloseSessionEndsWithSessionClosed) {
    auto s = open();
    s.term->deliver(ChannelExitStatus{3}); // recorded, then overruled by the close
    EXPECT_TRUE(h.call("close_session", R"({"sessionId":")" + s.id + R"("})").ok);
    ASSERT_TRUE(s.log->wait_for_status("closed"));
    EXPECT_EQ(s.log->last_status()->message, "SSH session closed");
    EXPECT_TRUE(eventually([&] { return s.term->closed.load(); }));
    // Closing again, or closing an unknown id, still answers ok; input to either gives "Session
    // not found".
    EXPECT_TRUE(h.call("close_session", R"({"sessionId":")" + s.id + R"("})").ok);
    EXPECT_EQ(h.error("write_session", R"({"sessionId":")" + s.id + R"(","data":[1]})"), "Session not found");
    EXPECT_EQ(h.error("resize_session", R"({"sessionId":"nope","cols":1,"rows":1})"), "Session not found");
    EXPECT_TRUE(h.call("close_session", R"({"sessionId":"nope"})").ok);
}

TEST_F(Sessions, BroadcastCountsEachOccurrenceAndSkipsUnknownIds) {
    auto a = open();
    auto b = open();
    auto broadcast = [&](const std::string& ids) {
        // Writes one byte to each listed id, and answers how many writes were made.
        auto r = h.call("broadcast_write_sessions", R"({"sessionIds":)" + ids + R"(,"data":[120]})");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value.get<int>();
    };
    EXPECT_EQ(broadcast(R"([")" + a.id + R"(","unknown",")" + b.id + R"("])"), 2);
    // An id listed twice is written twice, so a gets 1 + 2 = 3 bytes and b gets 1.
    EXPECT_EQ(broadcast(R"([")" + a.id + R"(",")" + a.id + R"("])"), 2);
    EXPECT_EQ(broadcast("[]"), 0);
    ASSERT_TRUE(eventually([&] { return a.term->written() == "xxx" && b.term->written() == "x"; }));

    // Once a's channel closes and its entry is removed, the same list counts b alone.
    a.term->deliver(ChannelClose{});
    ASSERT_TRUE(eventually([&] { return !sessions->contains(a.id); }));
    EXPECT_EQ(broadcast(R"([")" + a.id + R"(","unknown",")" + b.id + R"("])"), 1);
}

TEST_F(Sessions, EndsOfTheChannel) {
    struct Case {
        const char* name;
        bool tmux;
        std::function<void(Open&)> act;
        StatusEvent want;
    };
    // Each case gives the state, message and retryable flag of the final status; a tmux session
    // leaves retryable unset on a network cut.
    const Case cases[] = {
        {"network cut", false, [](Open& s) { s.term->end_stream(); }, {"error", "SSH transport was interrupted", true}},
        {"network cut on tmux", true, [](Open& s) { s.term->end_stream(); },
         {"error", "SSH transport was interrupted", {}}},
        {"recorded keepalive failure", false,
         [](Open& s) {
             // Recorded before the stream ends, so this cause takes the place of the plain
             // transport message.
             s.slot->record({"SSH hop 1/3: SSH keepalive timed out waiting for the server", true});
             s.term->end_stream();
         },
         {"error", "SSH hop 1/3: SSH keepalive timed out waiting for the server", true}},
        {"end of file, then silence", false, [](Open& s) { s.term->deliver(ChannelEof{}); },
         {"closed", "The remote SSH channel closed", {}}},
        {"tmux attach refused", true,
         [](Open& s) {
             // Exit status 127 on a tmux session is reported as tmux being unavailable.
             s.term->deliver(ChannelExitStatus{127});
             s.term->deliver(ChannelClose{});
         },
         {"error", "TMUX_UNAVAILABLE: tmux is unavailable on the remote host", {}}},
        {"write failure", false,
         [&](Open& s) {
             s.term->write_failure = "Socket error";
             type_into(s.id, "x");
         },
         {"error", "Write failed: Socket error", {}}},
    };
    for (const auto& c : cases) {
        // The 50 ms grace is what lets the end-of-file case close soon after its silence.
        auto s = open(c.tmux, 50ms);
        c.act(s);
        ASSERT_TRUE(s.log->wait_for_status(c.want.state)) << c.name;
        auto got = *s.log->last_status();
        EXPECT_EQ(got.message, c.want.message) << c.name;
        EXPECT_EQ(got.retryable, c.want.retryable) << c.name;
        // Every kind of end also removes the entry.
        EXPECT_TRUE(eventually([&] { return !sessions->contains(s.id); })) << c.name;
    }
}

TEST_F(Sessions, WriteFailureAfterTheTransportWentIsLeftToTheChannel) {
    auto s = open();
    // With the transport already gone, the failed write is answered ok and sets no status; the
    // stream's end then decides the message.
    s.term->transport_gone = true;
    s.term->write_failure = "Socket error";
    EXPECT_TRUE(type_into(s.id, "x").ok);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(s.log->last_status()) << "no status yet";
    s.term->end_stream();
    ASSERT_TRUE(s.log->wait_for_status("error"));
    EXPECT_EQ(s.log->last_status()->message, "SSH transport was interrupted");
}

// A session still listed whose task has stopped taking input: the input
// commands say so, apart from an id that names no session.
TEST_F(Sessions, InputToASessionThatStoppedTakingIt) {
    auto [input, input_rx] = make_input_queue();
    auto [close, close_rx] = make_one_shot<Unit>();
    // The receiver is closed before any input comes, so the entry is listed but never takes input.
    input_rx.close();
    auto ends = std::make_shared<Latch>();
    // The task waits on the latch, so its entry stays listed until fire.
    auto task = [](std::shared_ptr<Latch> until) -> asio::awaitable<void> { co_await until->wait(); };
    auto handle = spawn_session_task(h.runtime.io().get_executor(), task(ends));
    auto id = sessions->register_session({std::move(input), std::move(close), std::nullopt}, std::move(handle));
    struct Case {
        const char* command;
        std::string session, rest, error;
    };
    const Case cases[] = {
        {"write_session", id, R"("data":[120])", "Failed to write to session"},
        {"resize_session", id, R"("cols":80,"rows":24)", "Failed to resize session"},
        {"write_session", "unknown", R"("data":[120])", "Session not found"},
        {"resize_session", "unknown", R"("cols":80,"rows":24)", "Session not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.error(c.command, R"({"sessionId":")" + c.session + R"(",)" + c.rest + "}"), c.error) << c.command;
    // Firing the latch ends the task, and its entry is then removed.
    ends->fire();
    EXPECT_TRUE(eventually([&] { return !sessions->contains(id); }));
}

TEST_F(Sessions, IdsAreRandomVersion4) {
    auto a = open();
    auto b = open();
    // Lower-case hex in 8-4-4-4-12 groups, with version nibble 4 and a variant nibble of 8, 9, a
    // or b.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.id, form)) << a.id;
    EXPECT_TRUE(std::regex_match(b.id, form)) << b.id;
    EXPECT_NE(a.id, b.id);
}

TEST_F(Sessions, LiveSshLookup) {
    auto connection = std::make_shared<FakeConnection>();
    SshSessionInfo info;
    info.connection = connection;
    info.host = "[::1]";
    // One SSH session with a live connection, and one local session with no SSH info.
    auto ssh = open(false, 2s, info);
    auto local = open(false, 2s, std::nullopt);

    // Only an SSH session whose connection is open counts as live.
    EXPECT_FALSE(sessions->live_ssh_session(local.id));
    EXPECT_FALSE(sessions->live_ssh_session("unknown"));
    auto live = sessions->live_ssh_session(ssh.id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->info.host, "[::1]");
    EXPECT_FALSE(live->alive.closed());

    connection->gone = true;
    // A closed connection hides the session even though it is still registered.
    EXPECT_FALSE(sessions->live_ssh_session(ssh.id));
    connection->gone = false;

    close_session(*sessions, ssh.id);
    // The lookup's alive handle reports closed once the entry leaves the table.
    EXPECT_TRUE(live->alive.closed()) << "a subscriber sees the entry go";
    EXPECT_FALSE(sessions->live_ssh_session(ssh.id));
}

TEST(InputQueue, FullQueueWaitsAndClosedQueueRefuses) {
    asio::io_context io;
    // Keeps run from returning while io is idle; reset and join end the thread.
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    auto [tx, rx] = make_input_queue();
    // Exactly input_queue_capacity messages fit before anything is received.
    for (std::size_t i = 0; i < input_queue_capacity; ++i)
        ASSERT_TRUE(send_now(io, tx, InputData{{static_cast<std::uint8_t>(i)}}));
    auto blocked = asio::co_spawn(io, send_later(tx, InputResize{1, 1}), asio::use_future);
    // Still pending after 30 ms, which shows the full queue holds the send back.
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    auto first = run_on(io, rx.receive());
    ASSERT_TRUE(first);
    // The first message out is the first one sent, byte 0.
    EXPECT_EQ(std::get<InputData>(*first).bytes, std::vector<std::uint8_t>{0});
    EXPECT_TRUE(blocked.get()) << "room made, message accepted";

    auto blocked_again = asio::co_spawn(io, send_later(tx, InputResize{2, 2}), asio::use_future);
    EXPECT_EQ(blocked_again.wait_for(30ms), std::future_status::timeout);
    // Closing the receiver answers the waiting send false, and later sends are refused.
    rx.close();
    EXPECT_FALSE(blocked_again.get());
    EXPECT_FALSE(send_now(io, tx, InputResize{3, 3}));
    EXPECT_TRUE(tx.closed());
    work.reset();
    t.join();
}

// The task takes a message and stops taking input before the message's
// sender hears back: the answer says whether the task took it. The sender's
// context runs only when the test lets it, after the stop.
TEST(InputQueue, AnswerAfterTheTaskStoppedSaysWhetherItTookTheMessage) {
    struct Case {
        const char* name;
        bool task_waits; // already waiting when the message comes, as a session task is
        bool task_takes;
        bool accepted;
    };
    // The answer depends only on whether the task took the message, not on when the sender hears
    // back.
    const Case cases[] = {
        {"taken by the waiting task", true, true, true},
        {"taken from the queue", false, true, true},
        {"left in the queue", false, false, false},
    };
    for (const auto& c : cases) {
        asio::io_context task_io, sender_io;
        auto [tx, rx] = make_input_queue();
        std::optional<SessionInput> got;
        auto take_then_stop = [&]() -> asio::awaitable<void> {
            auto taking = rx.receive();
            got = co_await std::move(taking);
            rx.close();
        };
        if (c.task_waits) {
            asio::co_spawn(task_io, take_then_stop(), asio::detached);
            // poll runs the task until it waits for a message, then returns.
            task_io.poll();
        }
        bool started = false;
        auto send_one = [&]() -> asio::awaitable<bool> {
            started = true;
            SessionInput message = InputData{{7}};
            auto sending = tx.send(std::move(message));
            bool accepted = co_await std::move(sending);
            co_return accepted;
        };
        auto answer = asio::co_spawn(sender_io, send_one(), asio::use_future);
        // The step that starts the send makes it; its answer waits in sender_io.
        while (!started) sender_io.run_one();
        if (c.task_takes) {
            if (!c.task_waits) asio::co_spawn(task_io, take_then_stop(), asio::detached);
            // The io_context has already run out of work, so it must be restarted before it can
            // run again.
            task_io.restart();
            task_io.run();
            ASSERT_TRUE(got) << c.name;
        } else {
            // Nothing takes the message, and closing the receiver leaves it in the queue.
            rx.close();
        }
        // The answer stays pending until sender_io runs again.
        ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << c.name;
        sender_io.restart();
        sender_io.run();
        EXPECT_EQ(answer.get(), c.accepted) << c.name;
    }
}

TEST(InputQueue, ReceiverDrainsAfterTheLastSenderIsGone) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    auto [tx, rx] = make_input_queue();
    auto waiting = asio::co_spawn(io, rx.receive(), asio::use_future);
    {
        // Destroying the copy still leaves tx, so the queue stays open.
        auto copy = tx;
        ASSERT_TRUE(send_now(io, copy, InputData{{1}}));
    }
    auto got = waiting.get();
    ASSERT_TRUE(got);
    ASSERT_TRUE(send_now(io, tx, InputData{{2}}));
    ASSERT_TRUE(send_now(io, tx, InputData{{3}}));
    { auto gone = std::move(tx); }
    // With every sender gone, the messages already queued still come out in order, and after them
    // receive gives nothing.
    EXPECT_EQ(std::get<InputData>(*run_on(io, rx.receive())).bytes, std::vector<std::uint8_t>{2});
    EXPECT_EQ(std::get<InputData>(*run_on(io, rx.receive())).bytes, std::vector<std::uint8_t>{3});
    EXPECT_FALSE(run_on(io, rx.receive()));

    auto [tx2, rx2] = make_input_queue();
    auto pending = asio::co_spawn(io, rx2.receive(), asio::use_future);
    // The receiver waits, with no message and one sender still alive.
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(pending.get()) << "a waiting receiver wakes when the last sender goes";
    work.reset();
    t.join();
}

} // namespace
} // namespace brackwen::session
