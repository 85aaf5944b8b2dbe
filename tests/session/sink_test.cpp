/*
 * Tests SessionEventSink by driving it through SinkFixture. The fixture owns a hand-moved clock,
 * which the sink reads, and a vector that records each event the sink sends. Each test pushes byte
 * chunks and advances `now` by adding to it. It then checks which events came out, their sizes and
 * order, and the flush deadline the sink reports. The cases pin the size thresholds, the deadline
 * rule, the forced flush at the buffer limit, empty input, and how status events are ordered
 * against held output.
 */
#include "session/sink.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace brackwen::session {
namespace {

using namespace std::chrono_literals;

// A sink over a hand-moved clock, recording what it sends.
struct SinkFixture {
    // The sink reads time only through the second lambda below, so adding to this field is how a
    // test makes time pass.
    SteadyTime now = SteadyTime(std::chrono::hours(1));
    std::vector<SessionEvent> sent;
    // Both lambdas capture `this`, so a copied or moved fixture would still feed the old object;
    // each loop case builds a fresh one instead.
    SessionEventSink sink{[this](const SessionEvent& e) { sent.push_back(e); }, [this] { return now; }};

    // Keeps only DataEvent payload sizes, in send order, so status events do not disturb the size
    // comparisons.
    std::vector<std::size_t> data_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& e : sent)
            if (auto* d = std::get_if<DataEvent>(&e)) out.push_back(d->bytes.size());
        return out;
    }
    void push(std::size_t n, std::uint8_t fill = 'x') { sink.push_output(std::vector<std::uint8_t>(n, fill)); }
};

TEST(SessionEventSink, FirstChunkGoesAtOnceUpToTheLimit) {
    struct Case {
        std::size_t size;
        bool immediate;
    };
    // The cases pin both edges of the held range: 2048 goes out at once and 2049 waits, while
    // 65535 waits and 65536 goes out at once.
    for (auto c : {Case{1, true}, Case{2048, true}, Case{2049, false}, Case{65535, false}, Case{65536, true},
                   Case{100000, true}}) {
        SinkFixture f;
        f.push(c.size);
        if (c.immediate) {
            EXPECT_EQ(f.data_sizes(), std::vector<std::size_t>{c.size}) << c.size;
            EXPECT_FALSE(f.sink.flush_deadline()) << c.size;
        } else {
            EXPECT_TRUE(f.sent.empty()) << c.size;
            // A held first chunk sets the deadline 4 ms after the time it was pushed.
            EXPECT_EQ(f.sink.flush_deadline(), f.now + 4ms) << c.size;
        }
    }
}

TEST(SessionEventSink, BurstWaitsForTheDeadlineOfItsFirstBufferedChunk) {
    SinkFixture f;
    f.push(10, 'a');
    f.now += 1ms;
    f.push(10, 'b'); // less than 4 ms since the last data message
    // Traced: 'a' went out at t0, 'b' came at t0+1ms, inside the window, so it is held with the
    // deadline t0+1ms+4ms = t0+5ms.
    auto deadline = f.now + 4ms;
    EXPECT_EQ(f.sink.flush_deadline(), deadline);
    f.now += 3ms;
    f.push(10, 'c'); // a later chunk never moves the deadline
    EXPECT_EQ(f.sink.flush_deadline(), deadline);
    EXPECT_EQ(f.data_sizes(), std::vector<std::size_t>{10});

    // The explicit flush joins the held chunks into one 20-byte event, b's then c's, and clears
    // the deadline.
    f.sink.flush();
    EXPECT_FALSE(f.sink.flush_deadline());
    ASSERT_EQ(f.data_sizes(), (std::vector<std::size_t>{10, 20}));
    auto& second = std::get<DataEvent>(f.sent[1]).bytes;
    EXPECT_EQ(std::string(second.begin(), second.end()), std::string(10, 'b') + std::string(10, 'c'));

    // Output waiting keeps later small chunks behind it, even after a pause.
    f.now += 10ms;
    f.push(2049);
    f.now += 10ms;
    f.push(5);
    EXPECT_EQ(f.data_sizes().size(), 2u);
}

TEST(SessionEventSink, ForcedFlushAtTheThreshold) {
    SinkFixture f;
    // 3000 + 62535 = 65535 bytes stay held; the single byte pushed next reaches 65536 and forces
    // them out as one event.
    f.push(3000);
    f.push(65535 - 3000);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.sink.buffered(), 65535u);
    f.push(1);
    EXPECT_EQ(f.data_sizes(), std::vector<std::size_t>{65536});
    EXPECT_FALSE(f.sink.flush_deadline());
    EXPECT_EQ(f.sink.buffered(), 0u);
}

TEST(SessionEventSink, EmptyInputAndEmptyFlushSendNothing) {
    SinkFixture f;
    // A zero-length push neither sends an event nor starts a deadline.
    f.push(0);
    EXPECT_FALSE(f.sink.flush_deadline());
    f.push(3000);
    f.sink.flush();
    // The first flush's output is cleared, so the check below sees only what the second, empty
    // flush sends.
    f.sent.clear();
    f.sink.flush();
    EXPECT_TRUE(f.sent.empty());
    EXPECT_FALSE(f.sink.flush_deadline());
}

TEST(SessionEventSink, StatusOvertakesBufferedOutputUnlessFlushedFirst) {
    SinkFixture f;
    f.push(3000);
    // Status calls reach the receiver at once, ahead of the 3000 bytes still held; the data
    // follows only when flush runs.
    f.sink.error("gone", true);
    f.sink.status_message("closed", "bye");
    f.sink.flush();
    ASSERT_EQ(f.sent.size(), 3u);
    auto& error = std::get<StatusEvent>(f.sent[0]);
    EXPECT_EQ(error.state, "error");
    EXPECT_EQ(error.retryable, true);
    EXPECT_FALSE(std::get<StatusEvent>(f.sent[1]).retryable);
    EXPECT_TRUE(std::holds_alternative<DataEvent>(f.sent[2]));
    // The closed status was sent without a retryable value, and its JSON has no retryable key.
    EXPECT_EQ(to_json(f.sent[1]).dump(), R"({"type":"status","state":"closed","message":"bye"})");
}

TEST(SessionEventSink, WithoutAReceiverEveryOperationReturns) {
    // An empty receiver: the test only requires each call, including a push past the forced-flush
    // size, to return.
    SessionEventSink sink({});
    sink.push_output(std::vector<std::uint8_t>(70000, 1));
    sink.status_message("closed", "x");
    sink.flush();
    SUCCEED();
}

} // namespace
} // namespace brackwen::session
