#pragma once

// The loop of a session's output task, written once for the SSH terminal and
// the local shell: wait until the task's doorbell rings or the earliest of
// its deadlines passes, take what woke it, act on the deadlines that passed,
// and send what the sink gathered once its flush is due. A loop says what it
// does on a wake and which deadlines it has; the order of a turn is kept here.

#include "core/signal.hpp"
#include "session/sink.hpp"

#include <asio.hpp>

#include <chrono>
#include <concepts>
#include <optional>

namespace brackwen::session {

// How soon a loop that left output at its source (the channel, the pty)
// because the page was behind looks again.
inline constexpr auto congestion_retry = std::chrono::milliseconds(2);

// The earliest of one turn's deadlines; none while the turn has none.
class NextDeadline {
public:
    void add(std::optional<SteadyTime> at) {
        if (at && (!earliest_ || *at < *earliest_)) earliest_ = at;
    }
    std::optional<SteadyTime> earliest() const { return earliest_; }

private:
    std::optional<SteadyTime> earliest_;
};

// One look at the clock after a turn's work, so every deadline of the turn
// is judged against the same instant; an unset deadline never passes.
class PassedDeadlines {
public:
    explicit PassedDeadlines(SteadyTime now) : now_(now) {}
    bool operator()(std::optional<SteadyTime> deadline) const { return deadline && now_ >= *deadline; }
    SteadyTime now() const { return now_; }

private:
    SteadyTime now_;
};

// What a turn's work found.
struct PumpTurn {
    bool ending = false; // the session ends; its end sequence flushes the sink
    bool held = false;   // the page was behind: output stays at its source, and a retry comes
    bool more = false;   // stopped at its limit with output still waiting, which nobody rings for
};

// What a loop says: its own deadlines before each wait (the sink's flush and
// the congestion retry are the pump's), what it takes on a wake, and what it
// does when its deadlines pass (true ends the session).
template <class Loop>
concept OutputLoop = requires(Loop& loop, NextDeadline& next, const PumpTurn& last, const PassedDeadlines& passed) {
    { loop.before_wait(next, last) } -> std::same_as<void>;
    { loop.on_wake() } -> std::same_as<PumpTurn>;
    { loop.on_passed(passed) } -> std::same_as<bool>;
};

// Runs the loop's turns until one ends the session. Every turn looks at every
// source, so a flood of output never starves a close, the writer's end or a
// deadline; the look that leaves output behind also schedules its retry.
template <OutputLoop Loop>
asio::awaitable<void> run_output_pump(Doorbell& bell, SessionEventSink& sink, Loop& loop) {
    auto ex = co_await asio::this_coro::executor;
    PumpTurn last;
    for (;;) {
        NextDeadline next;
        next.add(sink.flush_deadline());
        loop.before_wait(next, last);
        if (last.held) next.add(std::chrono::steady_clock::now() + congestion_retry);
        if (last.more)
            co_await asio::post(ex, asio::use_awaitable); // others run first; a ring meanwhile is kept
        else
            co_await bell.wait_until(next.earliest().value_or(SteadyTime::max()));

        last = loop.on_wake();
        if (last.ending) co_return;
        PassedDeadlines passed(std::chrono::steady_clock::now());
        if (loop.on_passed(passed)) co_return;
        if (passed(sink.flush_deadline())) sink.flush();
    }
}

} // namespace brackwen::session
