#include "session/input_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>

namespace brackwen::session {

InputSender::InputSender(std::shared_ptr<detail::InputQueueState> s) : state_(std::move(s)) {
    if (state_) state_->senders.fetch_add(1);
}

InputSender::InputSender(const InputSender& o) : state_(o.state_) {
    if (state_) state_->senders.fetch_add(1);
}

InputSender::~InputSender() {
    if (!state_) return;
    // The last sender wakes a waiting receiver; when the queue is full the
    // receiver finds the count at zero once it has drained it.
    if (state_->senders.fetch_sub(1) == 1) state_->channel.try_send(asio::error_code{}, std::nullopt);
}

asio::awaitable<bool> InputSender::send(SessionInput&& message) const {
    if (closed()) co_return false;
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::optional<detail::QueuedInput> queued(detail::QueuedInput{std::move(message), taken});
    auto sent = state_->channel.async_send(asio::error_code{}, std::move(queued),
                                           asio::experimental::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(sent);
    if (ec) co_return false;
    // The task may take the message and stop taking input before this hears
    // back; only a message it never took failed. A send still waiting when
    // the task stopped can complete without an error, its message dropped.
    co_return !state_->receiver_closed.load() || taken->load();
}

std::optional<std::optional<detail::QueuedInput>> InputReceiver::try_take() {
    std::optional<std::optional<detail::QueuedInput>> out;
    state_->channel.try_receive([&](asio::error_code ec, std::optional<detail::QueuedInput> v) {
        if (!ec) out = std::move(v);
    });
    return out;
}

namespace {
// Marked before the receiver can close, so a sender that sees the close sees the mark.
SessionInput mark_taken(detail::QueuedInput& queued) {
    queued.taken->store(true);
    return std::move(queued.message);
}
} // namespace

asio::awaitable<std::optional<SessionInput>> InputReceiver::receive() {
    if (!state_ || state_->receiver_closed) co_return std::nullopt;
    for (;;) {
        if (auto taken = try_take()) {
            if (*taken) co_return mark_taken(**taken);
            continue; // a marker; the sender count decides
        }
        if (state_->senders.load() == 0) {
            // No send can start any more; whatever was queued is already here.
            while (auto taken = try_take())
                if (*taken) co_return mark_taken(**taken);
            co_return std::nullopt;
        }
        auto [ec, v] = co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::experimental::error::channel_closed) co_return std::nullopt;
        if (ec) throw asio::system_error(ec);
        // Stopped while this wait was being answered: the message goes with the queue.
        if (state_->receiver_closed) co_return std::nullopt;
        if (v) co_return mark_taken(*v);
    }
}

void InputReceiver::close() {
    if (!state_ || state_->receiver_closed.exchange(true)) return;
    state_->channel.close();
    state_->channel.cancel(); // senders waiting for room fail at once
}

std::pair<InputSender, InputReceiver> make_input_queue() {
    auto state = std::make_shared<detail::InputQueueState>();
    return {InputSender(state), InputReceiver(state)};
}

} // namespace brackwen::session
