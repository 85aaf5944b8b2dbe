#pragma once

// Racing a task's work against a limit or a cancel signal, sound with several
// workers. Each side runs as its own task on its own strand and keeps its
// result beside the race; both ring one doorbell when they end. The loser is
// cancelled on its own strand, where its waits complete, and waited for before
// the race returns, so it never outlives what its caller lent it.
//
// Every awaitable helper (these, run_on, each task's own steps) is awaited
// in two steps, the awaitable named first: `auto listing = list(path);
// auto entries = co_await std::move(listing);`. g++ 12 destroys twice what
// is made inside a co_await expression: a temporary argument of the
// coroutine called there, a lambda's owning captures, a lambda handed by
// value. Naming what is awaited also says what the wait is for.
//
// asio 1.22's parallel_group is not used anywhere: it destroys non-trivial
// results twice, and it emits cancellation on whichever worker completes a
// branch first while another branch may be completing (and clearing its
// cancellation slot) on a second worker.

#include "core/signal.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstddef>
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

using RaceStrand = asio::strand<asio::any_io_executor>;

// Each side posts its index once when it has ended; the mailbox's lock
// orders the side's result before the waiter reads it, and a side never
// waits for the race.
using Finishes = Mailbox<std::size_t>;

template <class T>
struct Contestant {
    Contestant(const asio::any_io_executor& base, std::size_t index, std::shared_ptr<Finishes> finishes,
               asio::awaitable<T>&& w)
        : work(std::move(w)), strand(asio::make_strand(base)), index(index), finishes(std::move(finishes)) {}
    asio::awaitable<T> work;
    // The side's task runs here, so its waits complete here; its cancellation
    // is emitted here too: a cancellation slot is not thread-safe.
    RaceStrand strand;
    std::size_t index;
    std::shared_ptr<Finishes> finishes;
    std::optional<T> value;
    std::exception_ptr error;
    bool ended = false; // on the strand only
    asio::cancellation_signal cancel;
    // The pause between repeated cancels; the side's end cuts it short.
    std::optional<asio::steady_timer> retry; // on the strand only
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
    c->ended = true;
    if (c->retry) c->retry->cancel(); // the canceller stops at once, not at its next repeat
    c->finishes->put(c->index);
}

template <class T>
void start_contestant(const std::shared_ptr<Contestant<T>>& c) {
    auto task = run_contestant(c);
    asio::co_spawn(c->strand, std::move(task), asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
}

// Cancels a side until it ends, on its strand, and stops on the side's own
// end. Repeated because a side may drop one: a nested race takes none while
// it finishes, and a clean-up may shut cancellation off for a while. Never
// once the side has ended, when its slot may name waits that are gone.
template <class T>
asio::awaitable<void> cancel_until_ended(std::shared_ptr<Contestant<T>> c) {
    c->retry.emplace(c->strand);
    while (!c->ended) {
        c->cancel.emit(asio::cancellation_type::terminal);
        c->retry->expires_after(std::chrono::milliseconds(10));
        co_await c->retry->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

template <class T>
void stop_contestant(const std::shared_ptr<Contestant<T>>& c) {
    asio::co_spawn(c->strand, cancel_until_ended(c), asio::detached);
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
    auto base = co_await asio::this_coro::executor;
    auto finishes = std::make_shared<detail::Finishes>(base);
    auto other_done = detail::as_done(std::move(other));
    auto a = std::make_shared<detail::Contestant<T>>(base, 0, finishes, std::move(work));
    auto b = std::make_shared<detail::Contestant<Done>>(base, 1, finishes, std::move(other_done));
    detail::start_contestant(a);
    detail::start_contestant(b);

    int rings = 0;
    std::size_t first = 1;
    auto before = co_await asio::this_coro::cancellation_state;
    if (before.cancelled() == asio::cancellation_type::none) {
        try {
            auto waiting = finishes->take();
            first = co_await std::move(waiting);
            ++rings;
        } catch (const std::system_error&) {
            // Cancelled from outside: both sides are stopped below.
        }
    }
    auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = state.cancelled() != asio::cancellation_type::none;
    bool a_first = !cancelled && rings == 1 && first == 0;

    // Nothing may cut the finishing short: an enclosing race repeats its
    // cancellation until this task ends, and a wait ended early by it would
    // leave a side running on what this frame lends it. What is dropped
    // here arrives again after the race.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (cancelled || first != 0 || rings == 0) detail::stop_contestant(a);
    if (cancelled || first != 1 || rings == 0) detail::stop_contestant(b);
    while (rings < 2) {
        auto waiting = finishes->take();
        co_await std::move(waiting);
        ++rings;
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (cancelled) throw std::system_error(asio::error::operation_aborted);
    if (!a_first) co_return std::nullopt;
    // Moved out, so the side's task, which may release the contestant last
    // on another worker, never drops the last reference to an exception the
    // caller is reading: libstdc++ counts those with atomics ThreadSanitizer
    // cannot see.
    if (std::exception_ptr error = std::move(a->error)) std::rethrow_exception(error);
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
