// Races nested inside races: a cancelled race must not return before its
// losing side has ended, even while an enclosing race keeps repeating its
// cancellation.

#include "core/race.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brackwen::session {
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

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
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

} // namespace
} // namespace brackwen::session
