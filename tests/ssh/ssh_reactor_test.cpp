// The route thread's life: releasing a route never waits for its thread, a
// wait on a step that the route drops still ends, and every thread is joined.

#include "ssh/ssh_reactor.hpp"

#include <gtest/gtest.h>

#include <future>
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

} // namespace
} // namespace brackwen::ssh
