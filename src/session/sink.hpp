#pragma once

// The one writer of a terminal's onEvent channel: statuses go out at once,
// output is coalesced so a burst costs a few large messages while a lone
// keystroke echo after a pause still leaves immediately.

#include "session/session_records.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackwen::session {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

// Where the sink's messages go; a failed send is the sender's to swallow.
using EventSender = std::function<void(const SessionEvent&)>;

// Whether the reader of the output is behind; the session then stops taking
// more from its source until it catches up, so memory stays bounded and the
// source (an SSH channel window, a pty) holds back instead.
using Congestion = std::function<bool()>;

class SessionEventSink {
public:
    static constexpr std::size_t immediate_limit = 2048;
    static constexpr std::chrono::nanoseconds coalesce_window = std::chrono::milliseconds(4);
    static constexpr std::size_t forced_flush_above = 65535;
    static constexpr std::size_t initial_capacity = 16 * 1024;

    explicit SessionEventSink(EventSender sender, SteadyClock clock = {});

    void status(std::string state, std::optional<std::string> message, std::optional<bool> retryable);
    void status_message(std::string state, std::string message) { status(std::move(state), std::move(message), {}); }
    void error(std::string message, bool transient) {
        status("error", std::move(message), transient ? std::optional<bool>(true) : std::nullopt);
    }

    void push_output(std::span<const std::uint8_t> bytes);
    void flush();

    void set_congestion(Congestion congestion) { congestion_ = std::move(congestion); }
    bool congested() const { return congestion_ && congestion_(); }

    std::optional<SteadyTime> flush_deadline() const { return flush_deadline_; }
    std::size_t buffered() const { return buffer_.size(); }

    // Completes once the deadline present when the wait starts has passed;
    // without one it never completes (until cancelled).
    asio::awaitable<void> flush_due() const;

private:
    void send(const SessionEvent& event);
    SteadyTime now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

    EventSender sender_;
    Congestion congestion_;
    SteadyClock clock_;
    std::vector<std::uint8_t> buffer_;
    SteadyTime last_data_sent_;
    std::optional<SteadyTime> flush_deadline_;
};

} // namespace brackwen::session
