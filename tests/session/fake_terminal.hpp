#pragma once

// An in-process terminal channel for the session task's tests: the test
// feeds channel messages and sees the writes and window changes.

#include "session/manager.hpp"
#include "session/terminal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brackwen::session::testing {

class FakeTerminal : public TerminalChannel {
public:
    asio::awaitable<void> write(const std::vector<std::uint8_t>& bytes) override {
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
    asio::awaitable<std::optional<ChannelMessage>> next_message() override {
        auto [ec, message] = co_await messages_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::experimental::error::channel_closed) co_return std::nullopt;
        if (ec) throw asio::system_error(ec);
        co_return message;
    }
    bool transport_closed() const override { return transport_gone; }
    asio::awaitable<void> close() override {
        closed = true;
        messages_.close();
        co_return;
    }

    void deliver(ChannelMessage m) { messages_.try_send(asio::error_code{}, std::optional<ChannelMessage>(std::move(m))); }
    void deliver_text(const std::string& s) { deliver(ChannelData{{s.begin(), s.end()}, false}); }
    void end_stream() { messages_.try_send(asio::error_code{}, std::nullopt); }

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

    std::optional<std::string> write_failure;
    std::atomic<bool> transport_gone{false};
    std::atomic<bool> closed{false};

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> written_;
    int writes_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<ChannelMessage>)> messages_{
        asio::system_executor(), 64};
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
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace brackwen::session::testing
