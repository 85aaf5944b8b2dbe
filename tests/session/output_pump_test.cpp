/*
 * Checks two parts of the output pump: its deadline helpers and its wait loop. NextDeadline takes
 * optional deadlines one at a time and reports the earliest one that is set. PassedDeadlines
 * judges each deadline against one instant fixed at construction. The second test runs
 * run_output_pump over a loop object whose first turn leaves one kind of work behind. Nothing
 * rings the doorbell for that work, so only the pump's own wake can bring the second turn, and the
 * run ends only when that turn reports ending.
 */
#include "session/output_pump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::session {
namespace {

using namespace std::chrono_literals;

TEST(OutputPump, TheWaitRunsToTheEarliestDeadlineAndOneInstantJudgesThemAll) {
    const SteadyTime t = SteadyTime{} + 1h;
    struct Earliest {
        std::vector<std::optional<SteadyTime>> given;
        std::optional<SteadyTime> earliest;
    };
    // Unset entries are skipped, and an empty or all-unset list has no earliest. Ties keep the
    // shared value, and the order of adding does not matter: t + 1ns added before t still gives t.
    const Earliest earliest_cases[] = {
        {{}, std::nullopt},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{t + 5ms}, t + 5ms},
        {{std::nullopt, t + 5ms, std::nullopt, t + 3ms}, t + 3ms},
        {{t + 3ms, t + 3ms, t + 4ms}, t + 3ms},
        {{t + 1ns, t}, t},
    };
    for (const auto& c : earliest_cases) {
        // A fresh NextDeadline for each case, so deadlines added for one case never reach the
        // next.
        NextDeadline next;
        for (auto at : c.given) next.add(at);
        EXPECT_EQ(next.earliest(), c.earliest) << c.given.size() << " deadlines given";
    }

    struct Passed {
        std::optional<SteadyTime> deadline;
        bool passed;
    };
    const Passed passed_cases[] = {
        {std::nullopt, false}, // an unset deadline never passes
        {t - 1ns, true},
        {t, true}, // due at the instant it names
        {t + 1ns, false},
    };
    // Built once at t, so every case is judged against that same instant: t itself counts as
    // passed, while t + 1ns does not.
    PassedDeadlines passed(t);
    for (const auto& c : passed_cases)
        EXPECT_EQ(passed(c.deadline), c.passed) << (c.deadline ? (*c.deadline - t).count() : -1) << " ns from now";
}

// What the test's loop leaves behind on its first turn; nobody rings for it,
// so only the pump's own wake brings the next turn.
enum class Leaves { gathered_output, held_output, more_output, own_deadline };

// The loop side of the pump: before_wait adds this loop's deadline and on_wake returns a PumpTurn.
// The first wake leaves the chosen work. Every later wake ends the run, except for gathered
// output, which waits until both pushes have reached the sink's callback.
struct LeavingLoop {
    Leaves leaves;
    SessionEventSink& sink;
    bool& congested;
    const int& sent;
    int turns = 0;
    std::optional<SteadyTime> own;

    void before_wait(NextDeadline& next, const PumpTurn&) { next.add(own); }

    PumpTurn on_wake() {
        PumpTurn turn;
        if (++turns == 1) {
            switch (leaves) {
            case Leaves::gathered_output: {
                const std::vector<std::uint8_t> bytes(10, 'x');
                sink.push_output(bytes); // goes at once
                sink.push_output(bytes); // gathered until the flush deadline
                break;
            }
            case Leaves::held_output:
                // congested starts true, so held is set on this turn; clearing the flag lets the
                // pump's next look find the page caught up.
                turn.held = sink.congested();
                congested = false;
                break;
            case Leaves::more_output:
                turn.more = true;
                break;
            case Leaves::own_deadline:
                // Twenty milliseconds ahead; before_wait adds it to the pump's wait from then on.
                own = std::chrono::steady_clock::now() + 20ms;
                break;
            }
            return turn;
        }
        // With gathered output, ending needs sent == 2, so the run ends only after the second push
        // has gone out at its flush deadline.
        turn.ending = leaves != Leaves::gathered_output || sent == 2;
        return turn;
    }

    bool on_passed(const PassedDeadlines&) { return false; }
};

TEST(OutputPump, WorkLeftByATurnBringsTheNextTurnWithoutARing) {
    const std::pair<Leaves, const char*> cases[] = {
        {Leaves::gathered_output, "output gathered in the sink"},
        {Leaves::held_output, "output held while the page was behind"},
        {Leaves::more_output, "output left by a look at its limit"},
        {Leaves::own_deadline, "the loop's own deadline"},
    };
    for (const auto& [leaves, name] : cases) {
        asio::io_context io;
        Doorbell bell(io.get_executor());
        int sent = 0;
        // Rings once the gathered output has gone, so the loop can see it.
        SessionEventSink sink([&](const SessionEvent& event) {
            if (std::holds_alternative<DataEvent>(event) && ++sent == 2) bell.ring();
        });
        // Starts true so the held_output case sees the page behind on its first look.
        bool congested = true;
        sink.set_congestion([&] { return congested; });
        LeavingLoop loop{leaves, sink, congested, sent};
        bool ended = false;
        auto run = [&]() -> asio::awaitable<void> {
            co_await run_output_pump(bell, sink, loop);
            ended = true;
        };
        // Starts the first turn. Apart from the callback's ring at the second data event, it is
        // the only ring.
        bell.ring(); // the first turn
        asio::co_spawn(io, run(), asio::detached);
        // Bounded at ten seconds, so a pump that never wakes again leaves ended false instead of
        // hanging.
        io.run_for(10s);
        EXPECT_TRUE(ended) << name << ": nothing took up what the first turn left";
        EXPECT_GE(loop.turns, 2) << name;
        if (leaves == Leaves::gathered_output) {
            EXPECT_EQ(sent, 2) << name;
        }
    }
}

} // namespace
} // namespace brackwen::session
