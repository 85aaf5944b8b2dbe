#pragma once

// Holds a transfer at its first record (its start record) until the test
// releases it: by then the copy has begun. Dropping the hold releases it
// too, so a test that fails before its release never leaves a pool thread
// blocked in the sink while the pool is joined.

#include "transfer/driver.hpp"
#include "transfer/transfer_records.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace brackwen::testing {

class FirstRecordHold {
public:
    FirstRecordHold() = default;
    ~FirstRecordHold() { release(); }
    FirstRecordHold(const FirstRecordHold&) = delete;
    FirstRecordHold& operator=(const FirstRecordHold&) = delete;

    // The sink to give the transfer; `also` sees every record after the hold.
    transfer::ProgressSink sink(transfer::ProgressSink also = nullptr) {
        return [state = state_, also](const TransferProgress& p) {
            if (!state->seen.exchange(true)) {
                state->reached.set_value();
                state->held.wait();
            }
            if (also) also(p);
        };
    }
    // Whether the first record came within `limit`.
    bool reached_within(std::chrono::seconds limit) {
        return reached_.wait_for(limit) == std::future_status::ready;
    }
    void release() {
        if (!state_->released.exchange(true)) state_->release.set_value();
    }

private:
    // Shared with the sink: a record that comes after the test has given up
    // still finds it.
    struct State {
        std::promise<void> reached;
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        std::atomic<bool> seen{false};
        std::atomic<bool> released{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::future<void> reached_ = state_->reached.get_future();
};

} // namespace brackwen::testing
