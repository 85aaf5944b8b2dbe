// Bulk data both ways, directly and through a jump host, on the real session
// pump: nothing may block the route's one thread on a peer that waits for it.

#include "session/ssh_terminal.hpp"
#include "ssh_test_support.hpp"

#include <gtest/gtest.h>

namespace brackwen::test {
namespace {

using namespace std::chrono_literals;

struct Collected {
    std::mutex mutex;
    std::uint64_t bytes = 0;
    std::string text; // the first bytes, for short answers
    std::optional<StatusEvent> end;
    std::condition_variable changed;
};

class SshBulkData : public SshFixture {
protected:
    // Runs `command` without a pty on the route's last hop, sends `input`, and
    // waits for the session's end.
    std::shared_ptr<Collected> run(storage::ConnectionRoute route, std::string command, std::vector<std::uint8_t> input) {
        auto conn = connect_ok(route);
        if (!conn) return nullptr;
        auto collected = std::make_shared<Collected>();
        auto parts = std::make_shared<std::optional<session::SessionParts>>();
        auto task = [](std::shared_ptr<ssh::SshConnection> connection, storage::ConnectionRoute target,
                       std::string exec, std::vector<std::uint8_t> bytes, std::shared_ptr<Collected> out,
                       std::shared_ptr<std::optional<session::SessionParts>> keep) -> asio::awaitable<void> {
            std::function<void(const RouteEvent&)> no_events;
            auto opening = session::open_terminal_channel(connection, target, target.jump_hosts.size() + 1, no_events);
            auto channel = co_await std::move(opening);
            session::SessionEventSink sink([out](const SessionEvent& e) {
                std::lock_guard lock(out->mutex);
                if (auto* d = std::get_if<DataEvent>(&e)) {
                    out->bytes += d->bytes.size();
                    if (out->text.size() < 64) out->text.append(d->bytes.begin(), d->bytes.end());
                } else if (auto* s = std::get_if<StatusEvent>(&e); s && (s->state == "closed" || s->state == "error")) {
                    out->end = *s;
                }
                out->changed.notify_all();
            });
            std::optional<std::string> command = exec;
            std::string label = "exec";
            co_await channel->request(label, 80, 24, command, sink);
            auto [input_sender, input_receiver] = session::make_input_queue();
            auto [close_sender, close_receiver] = make_one_shot<Unit>();
            session::TerminalTask t{std::move(sink), std::move(input_receiver), channel, nullptr, std::move(close_receiver), true};
            auto ex = co_await asio::this_coro::executor;
            session::spawn_session_task(ex, session::run_remote_terminal_session(std::move(t)));
            if (!bytes.empty()) {
                session::SessionInput message = session::InputData{std::move(bytes)};
                co_await input_sender.send(std::move(message));
            }
            session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), {}, {}, "", 0, "", nullptr};
            *keep = session::SessionParts{std::move(input_sender), std::move(close_sender), std::move(info)};
        };
        asio::co_spawn(io_, task(conn, route, command, std::move(input), collected, parts), asio::detached);
        std::unique_lock lock(collected->mutex);
        collected->changed.wait_for(lock, 60s, [&] { return collected->end.has_value(); });
        lock.unlock();
        // The session task holds the connection; closing ends it before the fixture's io stops.
        auto close = asio::co_spawn(io_, [parts]() -> asio::awaitable<void> { parts->reset(); co_return; }, asio::use_future);
        close.wait();
        return collected;
    }
};

TEST_F(SshBulkData, LargePasteEchoedBackDoesNotStallADirectRoute) {
    Sshd server(dir_.path() / "s");
    pin(server);
    // The server writes back while we are still writing: both sides must keep reading.
    std::vector<std::uint8_t> input(8'000'000, 'y');
    auto echoed = run(endpoint(server), "head -c 8000000", input);
    ASSERT_TRUE(echoed);
    ASSERT_TRUE(echoed->end) << "the route stalled";
    EXPECT_EQ(echoed->bytes, 8'000'000u);
}

TEST_F(SshBulkData, BulkInputAndOutputPassAJumpHost) {
    Sshd a(dir_.path() / "a"), b(dir_.path() / "b");
    pin(a);
    pin(b);
    auto route = endpoint(b);
    route.jump_hosts = {endpoint(a)};

    // One write far larger than the socket pair's buffer.
    std::vector<std::uint8_t> input(3'000'000, 'x');
    auto up = run(route, "head -c 3000000 | wc -c", input);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->end) << "the route stalled on a large write";
    EXPECT_EQ(up->text, "3000000\n");

    auto down = run(route, "head -c 16777216 /dev/zero", {});
    ASSERT_TRUE(down);
    ASSERT_TRUE(down->end) << "the route stalled on a large read";
    EXPECT_EQ(down->bytes, 16777216u);
}

} // namespace
} // namespace brackwen::test
