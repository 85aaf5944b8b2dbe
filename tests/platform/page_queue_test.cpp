#include "platform/page_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::shell {
namespace {

PageItem output(std::uint32_t channel, std::size_t n, char fill = 'x') { return {std::string(n, fill), channel, true}; }

// "u" for an urgent text, else "<channel>:<size>" for each item of a batch.
std::vector<std::string> shape(const PageQueue::Batch& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch.items)
        out.push_back(item.data || item.channel ? std::to_string(item.channel) + ":" + std::to_string(item.payload.size())
                                                : "u");
    return out;
}

constexpr std::size_t KiB = 1024;

TEST(PageQueue, AnswersFirstThenChannelsTakeTurnsInSmallBatches) {
    PageQueue q;
    for (int i = 0; i < 4; ++i) q.push_flow(output(1, 64 * KiB));
    q.push_flow({R"({"type":"status"})", 1, false});
    q.push_flow(output(2, 3));
    q.push_flow(output(2, 5));
    q.push_urgent("answer");
    ASSERT_TRUE(q.ready());

    // The flood's second piece waits behind the other pane's echo, and each channel keeps its own order.
    auto first = q.take();
    EXPECT_EQ(shape(first), (std::vector<std::string>{"u", "1:65536", "2:3", "1:65536"}));
    auto second = q.take();
    EXPECT_EQ(shape(second), (std::vector<std::string>{"2:5", "1:65536", "1:65536"}));
    auto third = q.take();
    EXPECT_EQ(shape(third), (std::vector<std::string>{"1:17"}));
    EXPECT_EQ(third.items[0].payload, R"({"type":"status"})");
    EXPECT_FALSE(q.ready());
    EXPECT_TRUE(q.take().items.empty());

    EXPECT_EQ(q.in_flight(), first.size + second.size + third.size);
    EXPECT_EQ(q.backlog(1), 4 * 64 * KiB + 17);
    q.delivered(first);
    q.delivered(second);
    EXPECT_EQ(q.backlog(1), 17u);
    EXPECT_EQ(q.backlog(2), 0u);
    q.delivered(third);
    EXPECT_EQ(q.in_flight(), 0u);
    EXPECT_EQ(q.backlog(1), 0u);
}

TEST(PageQueue, SeveralBatchesGoUnderTheBudgetAndAnAnswerStillPasses) {
    PageQueue q;
    std::size_t pieces = 2 * PageQueue::in_flight_limit / (64 * KiB);
    for (std::size_t i = 0; i < pieces; ++i) q.push_flow(output(7, 64 * KiB));
    std::vector<PageQueue::Batch> out;
    while (q.ready()) out.push_back(q.take());
    // Batches of a frame's worth, as many as the budget holds.
    EXPECT_EQ(out.size(), PageQueue::in_flight_limit / PageQueue::batch_limit);
    for (const auto& b : out) EXPECT_LE(b.size, PageQueue::batch_limit);
    EXPECT_EQ(q.in_flight(), PageQueue::in_flight_limit);

    // Output waits for the budget; an answer does not.
    q.push_urgent("answer");
    ASSERT_TRUE(q.ready());
    auto answer = q.take();
    EXPECT_EQ(shape(answer), (std::vector<std::string>{"u"}));
    EXPECT_FALSE(q.ready());

    // One batch taken by the page makes room for one more.
    q.delivered(out.front());
    ASSERT_TRUE(q.ready());
    EXPECT_EQ(q.take().size, PageQueue::batch_limit);
    EXPECT_FALSE(q.ready());
}

TEST(PageQueue, APieceLargerThanABatchGoesWhole) {
    PageQueue q;
    q.push_flow(output(3, 3 * PageQueue::batch_limit));
    q.push_flow(output(3, 10));
    auto big = q.take();
    EXPECT_EQ(shape(big), (std::vector<std::string>{"3:" + std::to_string(3 * PageQueue::batch_limit)}));
    EXPECT_EQ(shape(q.take()), (std::vector<std::string>{"3:10"}));
}

TEST(PageQueue, BacklogCountsWhatIsHereAndWhatThePageHoldsPerChannel) {
    PageQueue q;
    q.push_flow(output(1, 100));
    q.set_page_backlog(1, 5000);
    q.set_page_backlog(2, 7);
    EXPECT_EQ(q.backlog(1), 5100u);
    EXPECT_EQ(q.backlog(2), 7u);
    EXPECT_EQ(q.backlog(3), 0u);
    q.delivered(q.take());
    EXPECT_EQ(q.backlog(1), 5000u);
    // A new page holds nothing undrawn.
    q.push_flow(output(2, 10));
    q.forget_page();
    EXPECT_EQ(q.backlog(1), 0u);
    EXPECT_EQ(q.backlog(2), 10u);
    q.set_page_backlog(2, 0);
    EXPECT_EQ(q.backlog(2), 10u);
}

TEST(PageQueue, AQuietChannelsSmallOutputTakesTheQuickWayPastTheBudget) {
    PageQueue q;
    q.set_quick_way(true);
    // A flood spends the budget.
    for (std::size_t i = 0; i < 2 * PageQueue::in_flight_limit / (64 * KiB); ++i) q.push_flow(output(1, 64 * KiB));
    std::vector<PageQueue::Batch> flood;
    while (auto quick = q.take_quick()) FAIL() << "a flood's big pieces never go the quick way";
    while (q.ready()) flood.push_back(q.take());
    EXPECT_EQ(q.in_flight(), PageQueue::in_flight_limit);

    // Another pane's echo goes at once, all it has waiting joined in one.
    q.push_flow(output(2, 1, 'a'));
    q.push_flow(output(2, 2, 'b'));
    ASSERT_TRUE(q.ready());
    auto echo = q.take_quick();
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->quick);
    EXPECT_EQ(shape(*echo), (std::vector<std::string>{"2:1", "2:2"}));
    EXPECT_FALSE(q.ready());

    // Until the page has it, nothing else of that channel goes, either way.
    q.push_flow(output(2, 5, 'c'));
    q.push_flow({R"({"type":"status"})", 2, false});
    q.delivered(flood.front());
    ASSERT_TRUE(q.ready());
    EXPECT_FALSE(q.take_quick());
    EXPECT_EQ(shape(q.take()), (std::vector<std::string>{"1:65536", "1:65536"}));
    EXPECT_FALSE(q.ready());

    // Then it goes on in order, the usual way (a status is never quick), keeping its turn.
    q.delivered(*echo);
    EXPECT_FALSE(q.take_quick());
    EXPECT_FALSE(q.ready()) << "the budget is spent";
    q.delivered(flood[1]);
    EXPECT_EQ(shape(q.take()), (std::vector<std::string>{"2:5", "1:65536", "2:17", "1:65536"}));
}

TEST(PageQueue, OutputGoesTheUsualWayWhenTheQuickWayDoesNotFit) {
    struct Case {
        const char* what;
        bool quick_way;
        bool on_its_way; // a message of the channel already sent
        std::vector<std::size_t> waiting;
    };
    const Case cases[] = {
        {"no quick way", false, false, {1}},
        {"the channel has output on its way", true, true, {1}},
        {"more than the quick way takes", true, false, {PageQueue::quick_limit, 1}},
    };
    for (const auto& c : cases) {
        PageQueue q;
        q.set_quick_way(c.quick_way);
        if (c.on_its_way) {
            q.push_flow(output(4, 10));
            ASSERT_EQ(q.take().items.size(), 1u) << c.what;
        }
        for (auto n : c.waiting) q.push_flow(output(4, n));
        EXPECT_TRUE(q.ready()) << c.what;
        EXPECT_FALSE(q.take_quick()) << c.what;
        EXPECT_EQ(q.take().items.size(), c.waiting.size()) << c.what;
    }
    // Exactly the limit still fits.
    PageQueue q;
    q.set_quick_way(true);
    q.push_flow(output(4, PageQueue::quick_limit));
    EXPECT_TRUE(q.take_quick());
}

} // namespace
} // namespace brackwen::shell
