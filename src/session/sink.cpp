#include "session/sink.hpp"

namespace brackwen::session {

SessionEventSink::SessionEventSink(EventSender sender, SteadyClock clock)
    : sender_(std::move(sender)), clock_(std::move(clock)) {
    buffer_.reserve(initial_capacity);
    // One second in the past, so the first small chunk is never held back.
    auto created = now();
    last_data_sent_ = created.time_since_epoch() >= std::chrono::seconds(1) ? created - std::chrono::seconds(1) : created;
}

void SessionEventSink::send(const SessionEvent& event) {
    if (sender_) sender_(event);
}

void SessionEventSink::status(std::string state, std::optional<std::string> message, std::optional<bool> retryable) {
    send(StatusEvent{std::move(state), std::move(message), retryable});
}

void SessionEventSink::push_output(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    auto t = now();
    if (bytes.size() <= immediate_limit && buffer_.empty() && t - last_data_sent_ >= coalesce_window) {
        last_data_sent_ = t;
        send(DataEvent{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        return;
    }
    // A deadline already set stays: a burst waits at most one window after its first buffered chunk.
    if (!flush_deadline_) flush_deadline_ = t + coalesce_window;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() > forced_flush_above) flush();
}

void SessionEventSink::flush() {
    flush_deadline_.reset();
    if (buffer_.empty()) return;
    last_data_sent_ = now();
    DataEvent event{std::move(buffer_)};
    buffer_ = {};
    buffer_.reserve(initial_capacity);
    send(event);
}

asio::awaitable<void> SessionEventSink::flush_due() const {
    auto deadline = flush_deadline_;
    if (!deadline) {
        // Pending for good; the select loop cancels it on its next turn.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace brackwen::session
