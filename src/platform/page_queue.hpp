#pragma once

// What waits for the page, and what is on its way there. Answers and events
// go ahead of channel messages; each channel's messages keep their order,
// and channels take turns, so a pane's keystroke echo never waits behind
// another pane's flood. Batches are small enough for the page to take
// between two frames, and several are in flight under one byte budget: the
// page acknowledges a batch as soon as it has taken it, so output is already
// waiting there when its terminal finishes a piece.
//
// Not thread-safe: the shell keeps it under its own lock.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brackwen::shell {

struct PageItem {
    std::string payload; // a message text, or a channel's output bytes (`data`)
    std::uint32_t channel = 0;
    bool data = false;
};

class PageQueue {
public:
    // Bytes in flight at most: an answer never waits behind more than this.
    static constexpr std::uint64_t in_flight_limit = 1024 * 1024;
    // Channel bytes a batch takes (past its first message): what the page
    // hands a terminal between two frames.
    static constexpr std::uint64_t batch_limit = 128 * 1024;

    struct Batch {
        std::vector<PageItem> items;
        std::uint64_t size = 0; // counted in flight until `delivered`
        std::vector<std::pair<std::uint32_t, std::uint64_t>> channels; // channel bytes it carries
    };

    void push_urgent(std::string text);
    void push_flow(PageItem item);

    // Whether `take` would give something now.
    bool ready() const;
    // The next batch: every urgent message, then channel messages in turns,
    // within the batch limit and the budget left; empty when nothing may go.
    Batch take();
    // The page took the batch, or it is lost with the page.
    void delivered(const Batch& batch);

    std::uint64_t in_flight() const { return in_flight_; }

    // A channel's output here (queued or in flight) plus what the page last
    // said its terminal holds undrawn.
    std::uint64_t backlog(std::uint32_t channel) const;
    void set_page_backlog(std::uint32_t channel, std::uint64_t bytes);
    // A new document or a lost web process holds nothing undrawn.
    void forget_page();

private:
    struct Backlog {
        std::uint64_t here = 0;
        std::uint64_t page = 0;
    };
    void leave(std::uint32_t channel, std::uint64_t n);

    std::deque<std::string> urgent_;
    std::unordered_map<std::uint32_t, std::deque<PageItem>> flow_;
    std::deque<std::uint32_t> turns_; // channels with messages waiting, next first
    std::uint64_t in_flight_ = 0;
    std::unordered_map<std::uint32_t, Backlog> backlog_;
};

} // namespace brackwen::shell
