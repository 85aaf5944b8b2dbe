#pragma once

// Work handed to another executor or thread (the blocking pool, a route's
// reactor), and the task that awaits its outcome over a one-slot channel.
// The task may stop waiting (a time limit, a cancel) while the work goes on
// by itself; work dropped unrun (its executor stopped) still answers.

#include "core/race.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace brackwen {

namespace detail {

template <class T>
struct AnswerState {
    AnswerState(const asio::any_io_executor& ex, std::exception_ptr (*unanswered)()) : slot(ex, 1), unanswered(unanswered) {}
    // Rung once, after `outcome` is set: the channel's lock orders the two.
    asio::experimental::concurrent_channel<void(std::error_code, int)> slot;
    Outcome<T> outcome;
    std::exception_ptr (*unanswered)();
    std::atomic<bool> answered{false};
    std::atomic<long> senders{1};
};

} // namespace detail

inline std::exception_ptr work_dropped() {
    return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

// Where work run elsewhere leaves its one outcome. Copies share it; the
// first answer counts and later ones are dropped; when the last copy goes
// unanswered, the waiter gets the `unanswered` error (the work was dropped).
template <class T>
class Answer {
public:
    explicit Answer(std::shared_ptr<detail::AnswerState<T>> state) : state_(std::move(state)) {}
    Answer(const Answer& o) : state_(o.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Answer(Answer&& o) noexcept : state_(std::move(o.state_)) {}
    Answer& operator=(Answer o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Answer() {
        if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1 && claim()) {
            state_->outcome.error = state_->unanswered();
            ring();
        }
    }

    void value(T v) {
        if (claim()) {
            state_->outcome.value.emplace(std::move(v));
            ring();
        }
    }
    // Called after the catch that took `error` has ended: the waiter may copy
    // the exception at once, and the catch's own end is a release the race
    // checker cannot see ordered after that copy.
    void fail(std::exception_ptr error) {
        if (claim()) {
            state_->outcome.error = std::move(error);
            ring();
        }
    }

private:
    bool claim() { return state_ && !state_->answered.exchange(true); }
    void ring() { state_->slot.try_send(std::error_code{}, 0); }
    std::shared_ptr<detail::AnswerState<T>> state_;
};

namespace detail {

template <class T, class Fn>
asio::awaitable<void> answer_with(Fn fn, Answer<T> answer) {
    std::exception_ptr failure;
    try {
        auto work = fn();
        T value = co_await std::move(work);
        answer.value(std::move(value));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    answer.fail(std::move(failure)); // after the catch: see Answer::fail
}

} // namespace detail

// What run_on needs of a place to run: an asio executor, or anything with
// post(std::function<void()>) (a route's reactor).
template <class Place, class Fn>
void post_to(Place& place, Fn fn) {
    if constexpr (asio::execution::is_executor<std::decay_t<Place>>::value ||
                  asio::is_executor<std::decay_t<Place>>::value)
        asio::post(place, std::move(fn));
    else
        place.post(std::move(fn));
}

// Runs `fn` on `place` and awaits its outcome; only the awaiting is
// cancelled, never the work. `fn` is one of:
// - a function taking an Answer<T>, which it (or whatever it hands the answer
//   to) answers when it likes;
// - a function returning asio::awaitable<T>, run as a task of its own there;
// - a plain function returning T, or returning nothing when T is Done.
// An empty executor is the waiting task's own: work meant for a pool that a
// caller (a test) did not give runs beside the waiter.
// Pass a named function (see race.hpp on g++ 12).
template <class T, class Place, class Fn>
asio::awaitable<Outcome<T>> run_on(Place& place, Fn fn, std::exception_ptr (*unanswered)() = work_dropped) {
    auto here = co_await asio::this_coro::executor;
    Place* target = &place;
    if constexpr (std::is_same_v<std::decay_t<Place>, asio::any_io_executor>)
        if (!place) target = &here;
    auto state = std::make_shared<detail::AnswerState<T>>(here, unanswered);
    {
        // The waiting frame holds no answer: only the work can keep it from answering.
        Answer<T> answer(state);
        if constexpr (std::invocable<Fn&, Answer<T>>) {
            post_to(*target, [fn = std::move(fn), answer = std::move(answer)]() mutable { fn(std::move(answer)); });
        } else if constexpr (std::is_same_v<std::invoke_result_t<Fn&>, asio::awaitable<T>>) {
            auto task = detail::answer_with<T>(std::move(fn), std::move(answer));
            asio::co_spawn(*target, std::move(task), asio::detached);
        } else {
            post_to(*target, [fn = std::move(fn), answer = std::move(answer)]() mutable {
                std::exception_ptr failure;
                try {
                    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
                        static_assert(std::is_same_v<T, Done>, "work that returns nothing answers Done");
                        fn();
                        answer.value(Done{});
                    } else {
                        answer.value(fn());
                    }
                    return;
                } catch (...) {
                    failure = std::current_exception();
                }
                answer.fail(std::move(failure)); // after the catch: see Answer::fail
            });
        }
    }
    auto [ec, unused] = co_await state->slot.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec);
    co_return std::move(state->outcome);
}

} // namespace brackwen
