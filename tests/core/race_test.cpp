// Races on several workers: every side's result is made and destroyed once,
// a cancelled race does not return before its losing side has ended (even
// while an enclosing race keeps repeating its cancellation), and an outer
// cancellation ends both sides. The doorbell that terminal tasks wait on
// never loses a ring.

#include "core/race.hpp"
#include "core/signal.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

namespace brackwen {
namespace {

using namespace std::chrono_literals;

struct Trace {
    std::atomic<bool> stubborn_ended{false};
    std::atomic<bool> ended_before_inner_returned{false};
};

// Ignores cancellation and takes its time, as a side does that holds a
// resource it must release first.
asio::awaitable<int> stubborn(std::shared_ptr<Trace> trace) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    asio::steady_timer timer(co_await asio::this_coro::executor, 80ms);
    co_await timer.async_wait(asio::use_awaitable);
    trace->stubborn_ended = true;
    co_return 1;
}

asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 3s); // long enough, and a fault fails rather than hangs
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> after(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> inner(std::shared_ptr<Trace> trace) {
    struct Check {
        Trace& trace;
        ~Check() { trace.ended_before_inner_returned = trace.stubborn_ended.load(); }
    } check{*trace};
    auto work = stubborn(trace);
    auto other = never();
    std::optional<int> won = co_await first_of(std::move(work), std::move(other));
    co_return won.value_or(0);
}

constexpr int workers = 4; // as the runtime runs on a machine with four cores or more

// Runs `task` on an io_context with four workers.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    return future.get();
}

asio::awaitable<bool> outer_cancels_inner(std::shared_ptr<Trace> trace) {
    auto work = inner(trace);
    auto stop = after(10ms);
    std::optional<int> won = co_await first_of(std::move(work), std::move(stop));
    co_return won.has_value();
}

TEST(Race, CancelledNestedRaceWaitsForItsLoserDespiteRepeatedCancellation) {
    auto trace = std::make_shared<Trace>();
    bool inner_won = run(outer_cancels_inner(trace));
    EXPECT_FALSE(inner_won);
    EXPECT_TRUE(trace->stubborn_ended);
    EXPECT_TRUE(trace->ended_before_inner_returned) << "the inner race returned while its side still ran";
}

asio::awaitable<std::optional<int>> plain(std::chrono::milliseconds work_delay, std::chrono::milliseconds limit) {
    auto work = [](std::chrono::milliseconds d) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 7;
    };
    auto op = work(work_delay);
    auto expiry = after(limit);
    auto won = co_await first_of(std::move(op), std::move(expiry));
    co_return won;
}

TEST(Race, FirstToEndDecides) {
    EXPECT_EQ(run(plain(1ms, 200ms)), std::optional<int>(7));
    EXPECT_EQ(run(plain(200ms, 1ms)), std::nullopt);
}

asio::awaitable<std::string> failing() {
    co_await after(1ms);
    throw std::runtime_error("boom");
}

asio::awaitable<std::string> failure_passes_through() {
    auto op = failing();
    auto expiry = after(200ms);
    try {
        co_await first_of(std::move(op), std::move(expiry));
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "no failure";
}

TEST(Race, WorkFailureIsRethrown) { EXPECT_EQ(run(failure_passes_through()), "boom"); }

// A result with a heap buffer that knows how many of its kind are alive: a
// result destroyed twice frees its buffer twice (AddressSanitizer) and
// drives the count below zero.
struct Tracked {
    static inline std::atomic<int> alive{0};
    std::string text;
    explicit Tracked(int n) : text("result number " + std::to_string(n) + " with room beyond the small buffer") {
        ++alive;
    }
    Tracked(const Tracked& o) : text(o.text) { ++alive; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++alive; }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { --alive; }
};

asio::awaitable<Tracked> ready(int n) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return Tracked(n);
}

asio::awaitable<void> yield_then_end() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Both sides end after one turn, on whichever workers take them, while the
// race is still starting: the moment asio 1.22's parallel_group mishandled.
// Either may win; a won result must be the race's own.
asio::awaitable<int> race_once(int n) {
    auto work = ready(n);
    auto other = yield_then_end();
    std::optional<Tracked> won = co_await first_of(std::move(work), std::move(other));
    if (won && won->text.find(std::to_string(n)) == std::string::npos) throw std::runtime_error("wrong result");
    co_return won ? 1 : 0;
}

TEST(Race, ResultsOfRacesEndingOnOtherWorkersAreKeptAndDestroyedOnce) {
    asio::io_context io;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 3000; ++i) results.push_back(asio::co_spawn(io, race_once(i), asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_NO_THROW(r.get());
    EXPECT_EQ(Tracked::alive.load(), 0) << "results made and destroyed in unequal numbers";
}

struct Sides {
    std::atomic<int> ended{0};
    std::atomic<bool> ended_before_return{false};
    std::string inner_outcome; // written by the inner race's task, read after the workers are joined
};

// Waits for a long time unless cancelled, and records its end.
asio::awaitable<int> long_wait(std::shared_ptr<Sides> sides) {
    struct End {
        Sides& sides;
        ~End() { ++sides.ended; }
    } end{*sides};
    asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

asio::awaitable<void> long_void_wait(std::shared_ptr<Sides> sides) {
    co_await long_wait(sides);
}

// An inner race whose sides only end when cancelled, inside a race that a
// short limit ends: the inner race rethrows the cancellation once both its
// sides have ended.
asio::awaitable<std::string> cancelled_inner(std::shared_ptr<Sides> sides) {
    auto work = long_wait(sides);
    auto other = long_void_wait(sides);
    try {
        co_await first_of(std::move(work), std::move(other));
        sides->inner_outcome = "not cancelled";
    } catch (const std::system_error& e) {
        sides->ended_before_return = sides->ended.load() == 2;
        sides->inner_outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
    co_return sides->inner_outcome;
}

asio::awaitable<std::pair<bool, std::string>> outer_cancels(std::shared_ptr<Sides> sides) {
    auto work = cancelled_inner(sides);
    auto stop = after(5ms);
    auto begun = std::chrono::steady_clock::now();
    std::optional<std::string> won = co_await first_of(std::move(work), std::move(stop));
    bool quick = std::chrono::steady_clock::now() - begun < 2s;
    co_return std::pair{quick && !won, won.value_or("outer race ended by its limit")};
}

TEST(Race, OuterCancellationEndsBothInnerSidesAndIsRethrown) {
    for (int i = 0; i < 20; ++i) {
        auto sides = std::make_shared<Sides>();
        auto [limit_won, text] = run(outer_cancels(sides));
        EXPECT_TRUE(limit_won) << "round " << i << ": " << text;
        EXPECT_EQ(sides->inner_outcome, "aborted") << "round " << i;
        EXPECT_EQ(sides->ended.load(), 2) << "round " << i;
        EXPECT_TRUE(sides->ended_before_return) << "round " << i << ": the inner race returned before its sides ended";
    }
}

// A producer on another thread queues and rings; the waiting task drains
// after each wake. A ring lost between the task's look and its wait would
// leave an item waiting until the deadline.
TEST(Doorbell, RingsFromOtherThreadsAreNeverLostAndDeadlinesEndWaits) {
    asio::io_context io;
    Doorbell bell(io.get_executor());
    std::mutex mutex;
    std::deque<int> queue;
    constexpr int items = 20000;
    auto consume = [&]() -> asio::awaitable<std::pair<int, std::chrono::steady_clock::duration>> {
        int taken = 0;
        std::chrono::steady_clock::duration longest{};
        while (taken < items) {
            auto begun = std::chrono::steady_clock::now();
            co_await bell.wait_until(begun + 5s);
            longest = std::max(longest, std::chrono::steady_clock::now() - begun);
            std::lock_guard lock(mutex);
            taken += static_cast<int>(queue.size());
            queue.clear();
        }
        co_return std::pair{taken, longest};
    };
    auto future = asio::co_spawn(io, consume(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([&] { io.run(); });
    std::thread producer([&] {
        for (int i = 0; i < items; ++i) {
            {
                std::lock_guard lock(mutex);
                queue.push_back(i);
            }
            bell.ring();
        }
    });
    producer.join();
    for (auto& t : threads) t.join();
    auto [taken, longest] = future.get();
    EXPECT_EQ(taken, items);
    EXPECT_LT(longest, 4s) << "a wait ran to its deadline with items queued";

    // A ring while nobody waits is kept for the next wait; without one, the deadline ends it.
    io.restart();
    auto waits = [&]() -> asio::awaitable<std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>> {
        bell.ring();
        auto begun = std::chrono::steady_clock::now();
        co_await bell.wait_until(begun + 5s);
        auto rung = std::chrono::steady_clock::now() - begun;
        begun = std::chrono::steady_clock::now();
        co_await bell.wait_until(begun + 30ms);
        co_return std::pair{rung, std::chrono::steady_clock::now() - begun};
    };
    auto timed = asio::co_spawn(io, waits(), asio::use_future);
    io.run();
    auto [rung, unrung] = timed.get();
    EXPECT_LT(rung, 4s);
    EXPECT_GE(unrung, 30ms);
}

// The bell's timer runs on its own context here, so the test can place a
// ring after the deadline fired and before the waiter resumes.
TEST(Doorbell, RingBetweenTheDeadlineAndTheWakeUpIsKeptForTheNextWait) {
    asio::io_context timers;
    asio::io_context waiter;
    Doorbell bell(timers.get_executor());
    auto waits = [&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        co_await bell.wait_until(std::chrono::steady_clock::now());
        auto begun = std::chrono::steady_clock::now();
        co_await bell.wait_until(begun + 10s);
        co_return std::chrono::steady_clock::now() - begun;
    };
    auto second = asio::co_spawn(waiter, waits(), asio::use_future);
    waiter.poll(); // armed
    timers.run();  // the deadline fired; the wake-up waits on the waiter's context
    bell.ring();
    waiter.poll(); // woke, and armed again
    timers.restart();
    timers.run();
    waiter.poll();
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_LT(second.get(), 5s) << "the ring was lost and the second wait ran to its deadline";
}

// A channel's reader waits on the doorbell inside races: a cancelled wait
// ends at once with operation_aborted, while a ring that came first still
// wins over a cancel that follows it, and a ring is never taken for a cancel.
TEST(Doorbell, CancelledWaitThrowsButARingBeforeItStillWakes) {
    struct Case {
        const char* name;
        bool ring_first; // rung before the cancel lands
        bool throws;
    };
    const Case cases[] = {
        {"cancelled while waiting", false, true},
        {"rung, then cancelled before it resumed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Doorbell bell(io.get_executor());
        asio::cancellation_signal cancel;
        auto waiting = asio::co_spawn(io, bell.wait_until(std::chrono::steady_clock::time_point::max()),
                                      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        io.poll();
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
        if (c.ring_first) bell.ring();
        cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        io.poll();
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
        if (c.throws)
            EXPECT_THROW(waiting.get(), std::system_error);
        else
            EXPECT_NO_THROW(waiting.get());
        // The bell works on: a ring now wakes the next wait at once.
        bell.ring();
        auto next = asio::co_spawn(io, bell.wait_until(std::chrono::steady_clock::now() + 10s), asio::use_future);
        io.restart();
        io.run_for(5s);
        ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
        EXPECT_NO_THROW(next.get());
    }
}

// A race's sides and a download's batches report their end through a
// mailbox from other threads while the taker may be cancelled from outside.
// No item is lost however the put falls around the cancel: asio's channel
// refused a try_send made after a cancelled receive until the next one began.
TEST(Mailbox, NoItemIsLostAroundACancelledTake) {
    struct Case {
        const char* name;
        bool put_before_cancel; // the put lands while the take still waits
        bool take_throws;
    };
    const Case cases[] = {
        {"put after the cancel, before the next take", false, true},
        {"put, then cancelled before the take resumed", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Mailbox<int> box(io.get_executor());
        asio::cancellation_signal cancel;
        auto first = asio::co_spawn(io, box.take(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        io.poll();
        ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
        if (c.put_before_cancel) box.put(1);
        cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        io.poll();
        ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
        if (c.take_throws) {
            EXPECT_THROW(first.get(), std::system_error);
            std::thread([&] { box.put(1); }).join();
        } else {
            EXPECT_EQ(first.get(), 1);
        }
        std::thread([&] { box.put(2); }).join();
        auto rest = [&]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            while (got.size() < (c.take_throws ? 2u : 1u)) got.push_back(co_await box.take());
            co_return got;
        };
        auto taken = asio::co_spawn(io, rest(), asio::use_future);
        io.restart();
        io.run_for(5s);
        ASSERT_EQ(taken.wait_for(5s), std::future_status::ready) << "an item was lost";
        EXPECT_EQ(taken.get(), c.take_throws ? std::vector<int>({1, 2}) : std::vector<int>({2}));
    }
}

} // namespace
} // namespace brackwen
