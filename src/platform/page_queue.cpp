/*
 * Holds what waits for the page and counts what is on its way there. Urgent texts sit in `urgent_`
 * and all leave at the head of the next `take`, while channel items wait in per-channel queues in
 * `flow_`, with `turns_` giving the round-robin order among channels. `take` and `take_quick` move
 * items into a `Batch`, adding their bytes to `in_flight_` and to the per-channel `on_way_`;
 * `delivered` gives those bytes back and reopens a channel for the quick way. `backlog_` keeps
 * each channel's bytes here (queued or in flight) apart from what the page last reported undrawn.
 */
#include "platform/page_queue.hpp"

#include <algorithm>

namespace brackwen::shell {

void PageQueue::push_urgent(std::string text) { urgent_.push_back(std::move(text)); }

void PageQueue::push_flow(PageItem item) {
    auto& queue = flow_[item.channel];
    // A channel joins `turns_` only when its queue goes from empty to non-empty, so each waiting
    // channel appears there once.
    if (queue.empty()) turns_.push_back(item.channel);
    // `here` grows on push and shrinks only when `delivered` calls `leave`, so it covers queued
    // and in-flight bytes alike.
    backlog_[item.channel].here += item.payload.size();
    queue.push_back(std::move(item));
}

bool PageQueue::ready() const {
    if (!urgent_.empty()) return true;
    for (std::uint32_t channel : turns_) {
        if (quick_eligible(channel)) return true;
        // Mirrors `take`: a channel can go that way only while budget remains and it has no quick
        // message in flight.
        if (in_flight_ < in_flight_limit && !quick_on_way_.contains(channel)) return true;
    }
    return false;
}

bool PageQueue::quick_eligible(std::uint32_t channel) const {
    if (!quick_way_ || on_way_.contains(channel)) return false;
    // All it has waiting, and only output: more goes the usual way, in batches.
    std::uint64_t size = 0;
    for (const PageItem& item : flow_.at(channel)) {
        size += item.payload.size();
        // Any message that is not output disqualifies the channel. Example: data items of 3000 and
        // 2000 bytes reach 5000, which is past 4096, so the channel goes the usual way.
        if (!item.data || size > quick_limit) return false;
    }
    return true;
}

void PageQueue::take_next(std::uint32_t channel, Batch& batch) {
    auto it = flow_.find(channel);
    auto& queue = it->second;
    PageItem item = std::move(queue.front());
    queue.pop_front();
    // Dropping the emptied queue is what the callers test: `flow_.contains(channel)` means the
    // channel still has messages waiting.
    if (queue.empty()) flow_.erase(it);
    std::uint64_t n = item.payload.size();
    on_way_[channel] += n;
    batch.size += n;
    batch.channels.emplace_back(channel, n);
    batch.items.push_back(std::move(item));
}

std::optional<PageQueue::Batch> PageQueue::take_quick() {
    // Picks the first eligible channel in turn order. Its turn is removed because all of its
    // messages leave in this batch.
    auto it = std::find_if(turns_.begin(), turns_.end(), [this](std::uint32_t c) { return quick_eligible(c); });
    if (it == turns_.end()) return std::nullopt;
    std::uint32_t channel = *it;
    turns_.erase(it);
    Batch batch;
    batch.quick = true;
    while (flow_.contains(channel)) take_next(channel, batch);
    // Until `delivered` clears this mark, `take` skips the channel, so later messages cannot
    // overtake the quick one.
    quick_on_way_.insert(channel);
    in_flight_ += batch.size;
    return batch;
}

PageQueue::Batch PageQueue::take() {
    Batch batch;
    for (auto& text : urgent_) {
        batch.size += text.size();
        batch.items.push_back({std::move(text)});
    }
    urgent_.clear();
    // Budget is zero once `in_flight_` reaches the limit. The loop then does not run, and only
    // urgent messages go. Example: 960 KiB in flight leaves a budget of 64 KiB, and `limit`
    // becomes 64 KiB.
    std::uint64_t budget = in_flight_ < in_flight_limit ? in_flight_limit - in_flight_ : 0;
    std::uint64_t limit = std::min(budget, batch_limit);
    std::uint64_t before = batch.size;
    // One message per channel per turn; the first goes whole even past the
    // limit. A channel whose quick message is on its way waits, keeping its turn.
    std::deque<std::uint32_t> waiting;
    // `batch.size == before` lets the first channel message through whatever its size. After that,
    // the loop stops once channel bytes reach `limit`. Example: a 200 KiB first message goes
    // whole, and the loop then ends.
    while (!turns_.empty() && budget > 0 && (batch.size == before || batch.size - before < limit)) {
        std::uint32_t channel = turns_.front();
        turns_.pop_front();
        if (quick_on_way_.contains(channel)) {
            waiting.push_back(channel);
            continue;
        }
        take_next(channel, batch);
        // A channel with more waiting goes to the back, behind every other channel.
        if (flow_.contains(channel)) turns_.push_back(channel);
    }
    // Skipped channels go back to the front in their old order, ahead of the channels served this
    // time.
    turns_.insert(turns_.begin(), waiting.begin(), waiting.end());
    // Urgent bytes count against the budget too.
    in_flight_ += batch.size;
    return batch;
}

void PageQueue::delivered(const Batch& batch) {
    // The `min` keeps the counter from wrapping below zero.
    in_flight_ -= std::min(in_flight_, batch.size);
    for (auto [channel, n] : batch.channels) {
        leave(channel, n);
        auto it = on_way_.find(channel);
        // The entry goes once it reaches zero, which makes the channel eligible for the quick way
        // again.
        if (it != on_way_.end() && (it->second -= std::min(it->second, n)) == 0) on_way_.erase(it);
        // A quick batch carries a single channel, so this clears exactly that one.
        if (batch.quick) quick_on_way_.erase(channel);
    }
}

void PageQueue::leave(std::uint32_t channel, std::uint64_t n) {
    auto it = backlog_.find(channel);
    if (it == backlog_.end()) return;
    it->second.here -= std::min(it->second.here, n);
    // The entry is kept while the page still reports undrawn bytes.
    if (it->second.here == 0 && it->second.page == 0) backlog_.erase(it);
}

std::uint64_t PageQueue::backlog(std::uint32_t channel) const {
    auto it = backlog_.find(channel);
    return it == backlog_.end() ? 0 : it->second.here + it->second.page;
}

void PageQueue::set_page_backlog(std::uint32_t channel, std::uint64_t bytes) {
    auto& b = backlog_[channel];
    b.page = bytes;
    // `operator[]` may have just created the entry; a report of zero for a channel with nothing
    // here removes it again.
    if (b.page == 0 && b.here == 0) backlog_.erase(channel);
}

void PageQueue::forget_page() {
    for (auto it = backlog_.begin(); it != backlog_.end();) {
        it->second.page = 0;
        // Entries with bytes still here stay, with only their page part cleared.
        it = it->second.here == 0 ? backlog_.erase(it) : std::next(it);
    }
}

} // namespace brackwen::shell
