#include "platform/page_queue.hpp"

#include <algorithm>

namespace brackwen::shell {

void PageQueue::push_urgent(std::string text) { urgent_.push_back(std::move(text)); }

void PageQueue::push_flow(PageItem item) {
    auto& queue = flow_[item.channel];
    if (queue.empty()) turns_.push_back(item.channel);
    backlog_[item.channel].here += item.payload.size();
    queue.push_back(std::move(item));
}

bool PageQueue::ready() const { return !urgent_.empty() || (!turns_.empty() && in_flight_ < in_flight_limit); }

PageQueue::Batch PageQueue::take() {
    Batch batch;
    for (auto& text : urgent_) {
        batch.size += text.size();
        batch.items.push_back({std::move(text)});
    }
    urgent_.clear();
    std::uint64_t budget = in_flight_ < in_flight_limit ? in_flight_limit - in_flight_ : 0;
    std::uint64_t limit = std::min(budget, batch_limit);
    std::uint64_t taken = 0;
    // One message per channel per turn; the first goes whole even past the limit.
    while (!turns_.empty() && budget > 0 && (taken == 0 || taken < limit)) {
        std::uint32_t channel = turns_.front();
        turns_.pop_front();
        auto it = flow_.find(channel);
        auto& queue = it->second;
        PageItem item = std::move(queue.front());
        queue.pop_front();
        if (queue.empty())
            flow_.erase(it);
        else
            turns_.push_back(channel);
        taken += item.payload.size();
        batch.channels.emplace_back(channel, item.payload.size());
        batch.items.push_back(std::move(item));
    }
    batch.size += taken;
    in_flight_ += batch.size;
    return batch;
}

void PageQueue::delivered(const Batch& batch) {
    in_flight_ -= std::min(in_flight_, batch.size);
    for (auto [channel, n] : batch.channels) leave(channel, n);
}

void PageQueue::leave(std::uint32_t channel, std::uint64_t n) {
    auto it = backlog_.find(channel);
    if (it == backlog_.end()) return;
    it->second.here -= std::min(it->second.here, n);
    if (it->second.here == 0 && it->second.page == 0) backlog_.erase(it);
}

std::uint64_t PageQueue::backlog(std::uint32_t channel) const {
    auto it = backlog_.find(channel);
    return it == backlog_.end() ? 0 : it->second.here + it->second.page;
}

void PageQueue::set_page_backlog(std::uint32_t channel, std::uint64_t bytes) {
    auto& b = backlog_[channel];
    b.page = bytes;
    if (b.page == 0 && b.here == 0) backlog_.erase(channel);
}

void PageQueue::forget_page() {
    for (auto it = backlog_.begin(); it != backlog_.end();) {
        it->second.page = 0;
        it = it->second.here == 0 ? backlog_.erase(it) : std::next(it);
    }
}

} // namespace brackwen::shell
