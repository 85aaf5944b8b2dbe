#pragma once

// Racing a task's work against a limit or a cancel signal. asio 1.22's
// parallel_group destroys non-trivial results twice, so each side runs as its
// own task that stores its result beside the race, and only plain completion
// codes pass through the group. The loser is cancelled and waited for before
// the race returns, so it never outlives what its caller lent it.

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace brackwen {

// The value of an operation or the exception that ended it; never throws,
// so a time-limit race ends at whichever side finishes first.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        out.value = co_await std::move(op);
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

struct Done {};

inline asio::awaitable<Outcome<Done>> capture_void(asio::awaitable<void> op) {
    Outcome<Done> out;
    try {
        co_await std::move(op);
        out.value = Done{};
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

namespace detail {

template <class T>
struct Contestant {
    explicit Contestant(const asio::any_io_executor& ex, asio::awaitable<T>&& w)
        : work(std::move(w)), strand(asio::make_strand(ex)), done(ex, 1) {}
    asio::awaitable<T> work;
    // The contestant runs here, and its cancellation is emitted here: signals are not thread-safe.
    asio::strand<asio::any_io_executor> strand;
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> finished{false}; // value or error is set
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done; // the int is unused: a bare error_code signature is ambiguous in asio 1.22
    asio::cancellation_signal cancel;
};

template <class T>
asio::awaitable<void> run_contestant(std::shared_ptr<Contestant<T>> c) {
    try {
        asio::awaitable<T> work = std::move(c->work);
        T value = co_await std::move(work);
        c->value.emplace(std::move(value));
    } catch (...) {
        c->error = std::current_exception();
    }
    c->finished.store(true, std::memory_order_release);
    c->done.try_send(asio::error_code{}, 0);
}

template <class T>
void start_contestant(const asio::any_io_executor& ex, const std::shared_ptr<Contestant<T>>& c) {
    auto task = run_contestant(c);
    asio::co_spawn(c->strand, std::move(task), asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
}

// Cancels a contestant whose end the race has not seen and waits for it,
// uncancellably: it must not outlive what its caller lent it. A cancellation
// emitted before the contestant reached its first wait would be lost, so it is
// repeated until the contestant ends.
template <class T>
asio::awaitable<void> finish_contestant(const std::shared_ptr<Contestant<T>>& c) {
    auto ex = co_await asio::this_coro::executor;
    // The flag, not the doorbell, is the truth: asio 1.22 can hand a ring to
    // a receive that was cancelled a moment before.
    while (!c->finished.load(std::memory_order_acquire)) {
        asio::post(c->strand, [c] { c->cancel.emit(asio::cancellation_type::terminal); });
        asio::steady_timer retry(ex, std::chrono::milliseconds(10));
        auto group = asio::experimental::make_parallel_group(c->done.async_receive(asio::experimental::deferred),
                                                             retry.async_wait(asio::experimental::deferred));
        [[maybe_unused]] auto [order, done_ec, unused, retry_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
}

inline asio::awaitable<Done> as_done(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return Done{};
}

} // namespace detail

// The work's value (or its exception) when it ends first; nothing when
// `other` ends first, in any way. An outer cancellation ends both and is
// rethrown as operation_aborted. While the two sides are being finished no
// cancellation is taken (a canceller must repeat itself, as the races here
// do), and afterwards the caller's task takes terminal cancellation again.
template <class T>
asio::awaitable<std::optional<T>> first_of(asio::awaitable<T> work, asio::awaitable<void> other) {
    auto ex = co_await asio::this_coro::executor;
    auto other_done = detail::as_done(std::move(other));
    auto a = std::make_shared<detail::Contestant<T>>(ex, std::move(work));
    auto b = std::make_shared<detail::Contestant<Done>>(ex, std::move(other_done));
    detail::start_contestant(ex, a);
    detail::start_contestant(ex, b);

    std::size_t first = 1;
    asio::error_code ec_a = asio::error::operation_aborted, ec_b = asio::error::operation_aborted;
    try {
        auto group = asio::experimental::make_parallel_group(a->done.async_receive(asio::experimental::deferred),
                                                             b->done.async_receive(asio::experimental::deferred));
        [[maybe_unused]] auto [order, ea, na, eb, nb] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        first = order[0];
        ec_a = ea;
        ec_b = eb;
    } catch (const std::system_error&) {
        // Cancelled before the group started: both sides are ended below.
    }
    auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = state.cancelled() != asio::cancellation_type::none;
    bool a_first = !cancelled && first == 0 && !ec_a;
    // Nothing may cut the finishing short: an enclosing race repeats its
    // cancellation until this task ends, and a wait ended early by it would
    // leave a side running on what this frame lends it. What is dropped
    // here arrives again after the race.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await detail::finish_contestant(a);
    co_await detail::finish_contestant(b);
    co_await asio::this_coro::reset_cancellation_state();
    if (cancelled) throw std::system_error(asio::error::operation_aborted);
    if (!a_first) co_return std::nullopt;
    if (a->error) std::rethrow_exception(a->error);
    co_return std::move(a->value);
}

// A task's work raced against its limit; nothing when the limit passed.
template <class T>
asio::awaitable<std::optional<Outcome<T>>> within(asio::awaitable<Outcome<T>> op,
                                                  std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::use_awaitable);
    std::optional<Outcome<T>> result = co_await first_of(std::move(op), std::move(expiry));
    co_return result;
}

} // namespace brackwen
