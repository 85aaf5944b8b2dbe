#pragma once

// The lines the command harness printed, as far as a script's wait_for can
// still ask for them. A wait looks at the lines printed since the script
// went on past its previous wait (with the first step after it that is not a
// wait), and at those printed while it waits. Waits in a row share their
// lines: a wait for call 4's answer after one for call 3's still finds it
// when call 4 answered first. Everything older is let go, so a long script
// that waits now and then keeps little.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace brackwen {

// Lines may be added from any thread; the steps and waits come from the
// script's own.
class PrintedLines {
public:
    // A line just printed.
    void add(std::string line);
    // The script takes its next step: when a wait came before and this step
    // is none, the lines printed so far are let go.
    void step(bool is_wait);
    // True once a line kept or printed meanwhile holds every one of `texts`;
    // false when `limit` passes first, or once stop() was called.
    bool wait_for(const std::vector<std::string>& texts, std::chrono::milliseconds limit);
    // Every wait, now and later, ends at once. Any thread.
    void stop();

    std::size_t kept_lines() const;
    std::size_t kept_bytes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
    std::size_t bytes_ = 0;
    bool after_wait_ = false;
    bool stopped_ = false;
};

} // namespace brackwen
