// The one-shot signals between tasks and commands, used from several threads
// at once: a fire reaches every waiter, present and future, exactly once.
// The semaphore serves in arrival order and never loses a permit to a
// cancelled waiter; the end of the program's blocking wait ends when the
// last signal closes, or at its deadline, and leaves no watch behind.

#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <random>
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

// On one thread polled by the test, so the order of arrivals, cancels and
// releases is exactly the one written here.
struct Polled {
    asio::io_context io;
    void settle() {
        io.restart();
        io.poll();
    }
};

asio::awaitable<void> take_and_note(AsyncSemaphore& permits, std::vector<int>& served, int i) {
    auto permit = co_await permits.acquire();
    served.push_back(i);
}

asio::awaitable<void> take_and_note_mutex(AsyncMutex& mutex, std::vector<int>& served, int i) {
    auto guard = co_await mutex.acquire();
    served.push_back(i);
}

TEST(AsyncSemaphore, ServesInArrivalOrderAndCancelledWaitersLeaveTheQueue) {
    Polled p;
    AsyncSemaphore permits(2);
    std::vector<AsyncSemaphore::Permit> held;
    auto hold = [&]() -> asio::awaitable<void> { held.push_back(co_await permits.acquire()); };
    asio::co_spawn(p.io, hold(), asio::detached);
    asio::co_spawn(p.io, hold(), asio::detached);
    p.settle();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(permits.available(), 0u);

    std::vector<int> served;
    std::vector<asio::cancellation_signal> cancels(6);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.push_back(asio::co_spawn(p.io, take_and_note(permits, served, i),
                                         asio::bind_cancellation_slot(cancels[static_cast<std::size_t>(i)].slot(),
                                                                      asio::use_future)));
        p.settle(); // queued before the next one arrives
    }
    for (std::size_t i : {1u, 4u}) cancels[i].emit(asio::cancellation_type::terminal);
    p.settle();
    EXPECT_THROW(waiters[1].get(), std::system_error);
    EXPECT_THROW(waiters[4].get(), std::system_error);
    EXPECT_TRUE(served.empty()) << "served while both permits were held";

    held.pop_back(); // one permit back: the queue drains through it in order
    p.settle();
    EXPECT_EQ(served, (std::vector<int>{0, 2, 3, 5}));
    EXPECT_EQ(permits.available(), 1u);
    held.clear();
    EXPECT_EQ(permits.available(), 2u);
}

TEST(AsyncSemaphore, WaiterServedWhileBeingCancelledHandsThePermitOn) {
    Polled p;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> holder;
    auto hold = [&]() -> asio::awaitable<void> { holder.emplace(co_await mutex.acquire()); };
    asio::co_spawn(p.io, hold(), asio::detached);
    p.settle();
    ASSERT_TRUE(mutex.held());

    asio::cancellation_signal cancel;
    std::vector<int> served;
    auto first = asio::co_spawn(p.io, take_and_note_mutex(mutex, served, 1),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    p.settle();
    auto second = asio::co_spawn(p.io, take_and_note_mutex(mutex, served, 2), asio::use_future);
    p.settle();
    // The cancel lands first, then the release serves the cancelled waiter
    // before it has run again: it must pass the permit on, not keep it.
    cancel.emit(asio::cancellation_type::terminal);
    holder.reset();
    p.settle();
    EXPECT_THROW(first.get(), std::system_error);
    second.get();
    EXPECT_EQ(served, (std::vector<int>{2}));
    EXPECT_FALSE(mutex.held());
}

// Many tasks on four workers, every other one giving up on its wait after a
// random short limit: a permit served to a waiter just as its limit cancels
// it must come back, and no more holders than permits ever run at once. The
// others wait as long as it takes, so some are served however slow the
// build; with 3 permits held 200 us each, a waiter far down the queue
// outlasts any short limit, so some give up however fast it is.
TEST(AsyncSemaphore, PermitsSurviveWaitersCancelledAtRandomOnSeveralWorkers) {
    Workers w;
    AsyncSemaphore permits(3);
    std::atomic<int> holding{0}, most{0}, served{0}, gave_up{0};
    auto worker = [&](int limit_us) -> asio::awaitable<void> {
        auto take = [&]() -> asio::awaitable<int> {
            auto permit = co_await permits.acquire();
            int now = ++holding;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer hold_for(co_await asio::this_coro::executor, std::chrono::microseconds(200));
            co_await hold_for.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            --holding;
            co_return 1;
        };
        auto taking = capture(take());
        auto outcome = co_await within(std::move(taking), std::chrono::microseconds(limit_us));
        if (outcome && !outcome->error)
            ++served;
        else
            ++gave_up;
    };
    std::mt19937 random(7);
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 400; ++i)
        tasks.push_back(asio::co_spawn(w.io, worker(i % 2 ? static_cast<int>(random() % 3000) : 30'000'000),
                                       asio::use_future));
    for (auto& t : tasks) ASSERT_EQ(t.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(served.load() + gave_up.load(), 400);
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(gave_up.load(), 0);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(permits.available(), 3u) << "a permit was lost to a cancelled waiter";
}

TEST(WaitClosedUntil, EndsWhenTheLastSignalClosesOrAtTheDeadline) {
    struct Case {
        const char* name;
        int signals;
        int closed_before; // closed before the wait begins
        int closed_later;  // closed by another thread while it waits
        bool all_closed;
    };
    const Case cases[] = {
        {"nothing to wait for", 0, 0, 0, true},
        {"all closed already", 3, 3, 0, true},
        {"the rest closed while waiting", 4, 1, 3, true},
        {"one never closes", 3, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<AliveSender>> senders(static_cast<std::size_t>(c.signals));
        std::vector<AliveReceiver> receivers;
        for (auto& sender : senders) {
            sender.emplace();
            receivers.push_back(sender->subscribe());
        }
        for (int i = 0; i < c.closed_before; ++i) senders[static_cast<std::size_t>(i)].reset();
        std::thread closer([&] {
            std::this_thread::sleep_for(20ms);
            for (int i = c.closed_before; i < c.closed_before + c.closed_later; ++i)
                senders[static_cast<std::size_t>(i)].reset();
        });
        auto deadline = std::chrono::steady_clock::now() + (c.all_closed ? 20s : 200ms);
        bool closed = wait_closed_until(receivers, deadline);
        auto ended = std::chrono::steady_clock::now();
        closer.join();
        EXPECT_EQ(closed, c.all_closed);
        if (c.all_closed)
            EXPECT_LT(ended, deadline - 10s) << "waited for the deadline though everything closed";
        else
            EXPECT_GE(ended, deadline);
        for (const auto& r : receivers) EXPECT_EQ(r.watcher_count(), 0u) << "the wait left a watch behind";
    }
}

// Work run elsewhere answers its waiter exactly once, in each of the forms
// run_on takes: with its value or its exception, later from another thread
// through the answer it was handed, or with the dropped-work error when no
// one answers (its executor dropped it, the answer was let go). A waiter
// that gives up leaves the work to finish by itself.

// The outcome as one text: the value, or the exception's message.
std::string told(Outcome<int> out) {
    try {
        return std::to_string(out.take());
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::exception_ptr gone() { return std::make_exception_ptr(std::runtime_error("gone")); }

TEST(RunOn, EachFormAnswersOnceWithItsValueOrError) {
    Workers w;
    asio::thread_pool pool(2);
    auto pool_ex = pool.get_executor();
    std::thread later;
    // The answer may come before the pool thread has stored `later`.
    std::promise<void> later_stored;
    auto run = [&](int form) -> asio::awaitable<Outcome<int>> {
        switch (form) {
        case 0: {
            auto value = [] { return 7; };
            auto running = run_on<int>(pool_ex, value);
            co_return co_await std::move(running);
        }
        case 1: {
            auto throws = []() -> int { throw std::runtime_error("failed on the pool"); };
            auto running = run_on<int>(pool_ex, throws);
            co_return co_await std::move(running);
        }
        case 2: {
            auto task = []() -> asio::awaitable<int> {
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                co_await t.async_wait(asio::use_awaitable);
                co_return 8;
            };
            auto running = run_on<int>(pool_ex, task);
            co_return co_await std::move(running);
        }
        case 3: {
            // Answered from a thread of its own, twice: the first answer counts.
            auto hand_on = [&later, &later_stored](Answer<int> reply) {
                later = std::thread([reply]() mutable {
                    std::this_thread::sleep_for(5ms);
                    auto copy = reply;
                    copy.value(9);
                    reply.value(10);
                });
                later_stored.set_value();
            };
            auto running = run_on<int>(pool_ex, hand_on, gone);
            co_return co_await std::move(running);
        }
        default: {
            auto drop = [](Answer<int>) {};
            auto running = run_on<int>(pool_ex, drop, gone);
            co_return co_await std::move(running);
        }
        }
    };
    const std::pair<int, const char*> cases[] = {
        {0, "7"}, {1, "failed on the pool"}, {2, "8"}, {3, "9"}, {4, "gone"},
    };
    for (const auto& [form, expected] : cases) {
        SCOPED_TRACE(form);
        auto answer = asio::co_spawn(w.io, run(form), asio::use_future);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(told(answer.get()), expected);
        if (form == 3) {
            later_stored.get_future().wait();
            later.join();
        }
    }
}

// Work that returns nothing answers Done; without a pool (an empty executor,
// as tests give drivers) it runs beside the waiter instead of failing there.
TEST(RunOn, WorkWithoutValueOrPoolStillRuns) {
    Workers w;
    asio::thread_pool pool(1);
    const asio::any_io_executor executors[] = {pool.get_executor(), asio::any_io_executor{}};
    for (const auto& place : executors) {
        SCOPED_TRACE(place ? "pool" : "no pool");
        std::atomic<bool> on_workers{false}, on_pool{false};
        auto note = [&] {
            on_workers = w.io.get_executor().running_in_this_thread();
            on_pool = pool.get_executor().running_in_this_thread();
        };
        auto fails = [] { throw std::runtime_error("failed there"); };
        auto waiting = [&]() -> asio::awaitable<std::string> {
            auto ex = place;
            auto running = run_on<Done>(ex, note);
            auto ran = co_await std::move(running);
            if (ran.error) co_return "note failed";
            auto failing = run_on<Done>(ex, fails);
            auto failed = co_await std::move(failing);
            std::string text = "done";
            try {
                failed.take();
            } catch (const std::exception& e) {
                text = e.what();
            }
            co_return text;
        };
        auto answer = asio::co_spawn(w.io, waiting(), asio::use_future);
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(answer.get(), "failed there");
        EXPECT_EQ(on_pool.load(), bool(place));
        EXPECT_EQ(on_workers.load(), !place);
    }
}

TEST(RunOn, WorkDroppedUnrunByItsExecutorStillAnswers) {
    asio::io_context waiter;
    std::optional<asio::io_context> never_run(std::in_place);
    auto never_runs = [] { return 1; };
    auto waiting = [&never_runs](asio::io_context::executor_type ex) -> asio::awaitable<Outcome<int>> {
        auto running = run_on<int>(ex, never_runs);
        co_return co_await std::move(running);
    };
    auto answer = asio::co_spawn(waiter, waiting(never_run->get_executor()), asio::use_future);
    waiter.poll(); // handed over, and waiting
    ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);
    never_run.reset(); // its queue is dropped unrun
    waiter.restart();
    waiter.poll();
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    auto out = answer.get();
    ASSERT_TRUE(out.error);
    EXPECT_THROW(std::rethrow_exception(out.error), std::system_error);
}

// The waiter's time limit ends the wait, not the work: the work runs to its
// end afterwards and its late answer goes nowhere.
TEST(RunOn, AWaiterThatGivesUpLeavesTheWorkRunning) {
    Workers w;
    asio::thread_pool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto slow = [released, &finished] {
        released.wait();
        finished = true;
        return 1;
    };
    auto waiting = [&]() -> asio::awaitable<bool> {
        auto ex = pool.get_executor();
        auto running = run_on<int>(ex, slow);
        auto out = co_await within(std::move(running), 20ms);
        co_return out.has_value();
    };
    auto answer = asio::co_spawn(w.io, waiting(), asio::use_future);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get()) << "the wait outlasted its limit";
    EXPECT_FALSE(finished.load());
    release.set_value();
    pool.join();
    EXPECT_TRUE(finished.load());
}

} // namespace
} // namespace brackwen
