#pragma once

// What waits for the page, and what is on its way there. Answers and events
// go ahead of channel messages; each channel's messages keep their order,
// and channels take turns, so a pane's keystroke echo never waits behind
// another pane's flood. Batches are small enough for the page to take
// between two frames, and several are in flight under one byte budget: the
// page acknowledges a batch as soon as it has taken it, so output is already
// waiting there when its terminal finishes a piece.
//
// Where the shell has a quick way to the page (one the page takes ahead of
// the web view's own messages), a channel's output goes that way when it is
// small and nothing else of the channel is on its way: a pane's echo then
// waits neither for the budget nor behind a flood's batches. Until the page
// has taken it, the channel's next messages wait, so the two ways never
// reorder a channel.
//
// Not thread-safe: the shell keeps it under its own lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
    // A channel's waiting output of at most this many bytes may take the quick way.
    static constexpr std::uint64_t quick_limit = 4 * 1024;

    struct Batch {
        std::vector<PageItem> items;
        std::uint64_t size = 0; // counted in flight until `delivered`
        std::vector<std::pair<std::uint32_t, std::uint64_t>> channels; // channel bytes it carries
        bool quick = false; // one channel's output, for the quick way
    };

    void push_urgent(std::string text);
    void push_flow(PageItem item);

    // Whether `take_quick` or `take` would give something now.
    bool ready() const;
    // Whether the shell has a quick way to the page now.
    void set_quick_way(bool open) { quick_way_ = open; }
    // The next batch for the quick way: all a channel has waiting, if that
    // is output of at most `quick_limit` bytes and nothing of the channel is
    // on its way.
    std::optional<Batch> take_quick();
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
    // Takes the channel's next message into `batch`, counted as on its way.
    void take_next(std::uint32_t channel, Batch& batch);
    bool quick_eligible(std::uint32_t channel) const;

    std::deque<std::string> urgent_;
    std::unordered_map<std::uint32_t, std::deque<PageItem>> flow_;
    std::deque<std::uint32_t> turns_; // channels with messages waiting, next first
    std::uint64_t in_flight_ = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> on_way_; // per channel: its messages in flight
    std::unordered_set<std::uint32_t> quick_on_way_;          // channels whose quick message is in flight
    bool quick_way_ = false;
    std::unordered_map<std::uint32_t, Backlog> backlog_;
};

} // namespace brackwen::shell
