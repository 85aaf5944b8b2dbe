// The one-shot signals between tasks and commands, used from several threads
// at once: a fire reaches every waiter, present and future, exactly once.

#include "core/signal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brackwen {
namespace {

using namespace std::chrono_literals;

// An io_context on four workers for the length of a test.
struct Workers {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    Workers() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Workers() {
        work.reset();
        for (auto& t : threads) t.join();
    }
};

TEST(Signals, OneShotDeliversOnceAcrossThreads) {
    struct Case {
        const char* name;
        bool send;          // the sender sends (else it is dropped unsent)
        bool receiver_gone; // the receiver is dropped first
        std::optional<int> received;
        bool accepted;
    };
    const Case cases[] = {
        {"sent while the receiver waits", true, false, 42, true},
        {"dropped unsent", false, false, std::nullopt, false},
        {"sent after the receiver went", true, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 200; ++round) {
            Workers w;
            auto [tx, rx] = make_one_shot<int>();
            std::future<std::optional<int>> got;
            if (c.receiver_gone) {
                auto gone = std::move(rx);
            } else {
                auto wait = [](OneShotReceiver<int> r) -> asio::awaitable<std::optional<int>> {
                    auto value = co_await r.receive();
                    co_return value;
                };
                got = asio::co_spawn(w.io, wait(std::move(rx)), asio::use_future);
            }
            bool accepted = false;
            std::thread sender([&, tx = std::move(tx)]() mutable {
                if (c.send) accepted = tx.send(42);
            });
            sender.join();
            EXPECT_EQ(accepted, c.accepted);
            if (!c.receiver_gone) {
                ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
                EXPECT_EQ(got.get(), c.received);
            }
        }
    }
}

TEST(Signals, LatchAndAliveWakeEveryWaiterPresentAndFuture) {
    Workers w;
    Latch latch;
    AliveSender alive_sender;
    auto alive = alive_sender.subscribe();
    auto wait_latch = [&]() -> asio::awaitable<int> {
        co_await latch.wait();
        co_return 1;
    };
    auto wait_alive = [](AliveReceiver r) -> asio::awaitable<int> {
        co_await r.wait_closed();
        co_return 1;
    };
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 50; ++i) {
        waiters.push_back(asio::co_spawn(w.io, wait_latch(), asio::use_future));
        waiters.push_back(asio::co_spawn(w.io, wait_alive(alive), asio::use_future));
    }
    std::thread([&] {
        latch.fire();
        latch.fire(); // a second fire changes nothing
        auto gone = std::move(alive_sender);
    }).join();
    EXPECT_TRUE(latch.fired());
    EXPECT_TRUE(alive.closed());
    waiters.push_back(asio::co_spawn(w.io, wait_latch(), asio::use_future));
    waiters.push_back(asio::co_spawn(w.io, wait_alive(alive), asio::use_future));
    int woken = 0;
    for (auto& f : waiters) {
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        woken += f.get();
    }
    EXPECT_EQ(woken, 102);
}

TEST(Signals, WatchesRunOnceAndDroppedOnesLeaveNothing) {
    for (int round = 0; round < 200; ++round) {
        AliveReceiver receiver;
        std::atomic<int> kept{0}, dropped{0}, late{0};
        LatchWatch keep;
        {
            AliveSender sender;
            receiver = sender.subscribe();
            keep = receiver.watch_closed([&] { ++kept; });
            auto gone = receiver.watch_closed([&] { ++dropped; });
            EXPECT_EQ(receiver.watcher_count(), 2u);
            gone.reset();
            EXPECT_EQ(receiver.watcher_count(), 1u);
            // Closing on another thread while a watch is being taken back.
            std::thread closer([s = std::move(sender)]() mutable { AliveSender ended = std::move(s); });
            auto racing = receiver.watch_closed([&] { ++late; });
            racing.reset();
            closer.join();
        }
        EXPECT_EQ(kept.load(), 1);
        EXPECT_EQ(dropped.load(), 0);
        EXPECT_LE(late.load(), 1);
        EXPECT_EQ(receiver.watcher_count(), 0u);
        // A watch on a closed signal runs at once and leaves nothing.
        auto after = receiver.watch_closed([&] { ++kept; });
        EXPECT_EQ(kept.load(), 2);
        EXPECT_EQ(receiver.watcher_count(), 0u);
    }
}

} // namespace
} // namespace brackwen
