/*
 * A fake terminal channel and an event recorder let session tests drive a session without a real
 * server. The test pushes messages with deliver or deliver_text, which queue them under the mutex
 * and then call the wake hook registered through on_arrival outside the lock; the session drains
 * them with try_next. end_stream and close both mark the stream ended, after which deliver drops
 * messages and try_next reports ended once the queue is empty. EventLog collects events through
 * the sender it hands out and wakes its waiters; eventually polls any condition.
 */
#pragma once

// An in-process terminal channel for the session task's tests: the test
// feeds channel messages and sees the writes and window changes.

#include "session/session_manager.hpp"
#include "session/terminal.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brackwen::session::testing {

class FakeTerminal : public TerminalChannel {
public:
    asio::awaitable<void> write(const std::vector<std::uint8_t>& bytes) override {
        // The failure is checked before the lock, so a failing write records no bytes and does not
        // count toward writes().
        if (write_failure) throw Error(*write_failure);
        std::lock_guard lock(mutex_);
        written_.insert(written_.end(), bytes.begin(), bytes.end());
        ++writes_;
        co_return;
    }
    asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) override {
        std::lock_guard lock(mutex_);
        sizes_.emplace_back(cols, rows);
        co_return;
    }
    std::optional<ChannelMessage> try_next(bool& ended) override {
        {
            std::lock_guard lock(mutex_);
            ended = false;
            if (!queue_.empty()) {
                auto m = std::move(queue_.front());
                queue_.pop_front();
                return m;
            }
            // Queued messages always come first; with endless output on and the stream not ended,
            // an empty queue still yields data instead of nothing.
            if (!endless_output || ended_) {
                ended = ended_;
                return std::nullopt;
            }
        }
        // Runs outside the lock, so the hook may call back into this object, e.g. deliver or
        // end_stream, without deadlocking.
        ++endless_taken;
        if (on_endless_take) on_endless_take();
        // Each piece is endless_piece bytes of 'x', e.g. a single byte by default.
        return ChannelData{std::vector<std::uint8_t>(endless_piece, 'x'), false};
    }
    void on_arrival(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    bool transport_closed() const override { return transport_gone; }
    asio::awaitable<void> close() override {
        closed = true;
        finish();
        co_return;
    }

    void deliver(ChannelMessage m) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            // Messages after the end are dropped silently, with no wake.
            if (ended_) return;
            queue_.push_back(std::move(m));
            // The hook is copied and called only after the lock is released, so it may re-enter
            // try_next.
            wake = wake_;
        }
        if (wake) wake();
    }
    void deliver_text(const std::string& s) { deliver(ChannelData{{s.begin(), s.end()}, false}); }
    void end_stream() { finish(); }

    std::string written() const {
        std::lock_guard lock(mutex_);
        return {written_.begin(), written_.end()};
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes() const {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

    // When set, every write throws Error with this text.
    std::optional<std::string> write_failure;
    // A server whose output never runs dry: there is always more to take.
    // Set before endless_output: the piece's size, and a hook run as each is taken.
    std::atomic<bool> endless_output{false};
    std::size_t endless_piece = 1;
    std::function<void()> on_endless_take;
    std::atomic<int> endless_taken{0};
    std::atomic<bool> transport_gone{false};
    std::atomic<bool> closed{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> written_;
    int writes_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
    std::deque<ChannelMessage> queue_;
    bool ended_ = false;
    std::function<void()> wake_;

    void finish() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            wake = wake_;
        }
        if (wake) wake();
    }
};

// Events a sink sent, readable from the test thread.
class EventLog {
public:
    EventSender sender() {
        return [this](const SessionEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // Waits until a status with this state arrives; false after the limit.
    bool wait_for_status(const std::string& state, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        // Scans the whole log on each wake, so a matching status that arrived before the call also
        // counts.
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (auto* s = std::get_if<StatusEvent>(&e); s && s->state == state) return true;
            return false;
        });
    }
    std::vector<SessionEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string output() const {
        // Joins the bytes of every DataEvent in arrival order; events() returns a copy, so the
        // lock is not held while scanning.
        std::string out;
        for (const auto& e : events())
            if (auto* d = std::get_if<DataEvent>(&e)) out.append(d->bytes.begin(), d->bytes.end());
        return out;
    }
    std::optional<StatusEvent> last_status() const {
        std::optional<StatusEvent> out;
        for (const auto& e : events())
            if (auto* s = std::get_if<StatusEvent>(&e)) out = *s;
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SessionEvent> events_;
};

// Polls `done` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // done is tested first, so a condition that already holds returns true even with a zero
        // limit; otherwise it retries every 2 ms until the deadline.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace brackwen::session::testing
