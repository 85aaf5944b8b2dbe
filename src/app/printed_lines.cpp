#include "app/printed_lines.hpp"

#include <algorithm>

namespace brackwen {

void PrintedLines::add(std::string line) {
    {
        std::lock_guard lock(mutex_);
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    added_.notify_all();
}

void PrintedLines::step(bool is_wait) {
    std::lock_guard lock(mutex_);
    if (after_wait_ && !is_wait) {
        // The strings go now; the list's own room is kept for the next lines.
        lines_.clear();
        bytes_ = 0;
    }
    after_wait_ = is_wait;
}

bool PrintedLines::wait_for(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Lines go only between steps, never during a wait: each is looked at once.
    std::size_t checked = 0;
    bool found = false;
    added_.wait_for(lock, limit, [&] {
        for (; checked < lines_.size(); ++checked) {
            const std::string& line = lines_[checked];
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return line.find(t) != std::string::npos; }))
                return found = true;
        }
        return stopped_;
    });
    return found;
}

void PrintedLines::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    added_.notify_all();
}

std::size_t PrintedLines::kept_lines() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::size_t PrintedLines::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace brackwen
