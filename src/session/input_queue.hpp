#pragma once

// A session's input queue: 256 messages from the session commands to the
// session task. It closes for senders once the task stops taking input, and
// for the task once every sender is gone and the queue is drained.

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/signal.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace brackwen::session {

struct InputData {
    std::vector<std::uint8_t> bytes;
};
struct InputResize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};
using SessionInput = std::variant<InputData, InputResize>;

inline constexpr std::size_t input_queue_capacity = 256;

namespace detail {
// A message with the mark the task sets when it takes it: a sender that hears
// back only after the task stopped taking input asks the mark whether its
// message was applied or dropped with the queue.
struct QueuedInput {
    SessionInput message;
    std::shared_ptr<std::atomic<bool>> taken;
};

struct InputQueueState {
    // An empty optional is the marker the last sender leaves behind.
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<QueuedInput>)> channel{
        signal_executor(), input_queue_capacity};
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> receiver_closed{false};
};
} // namespace detail

class InputSender {
public:
    InputSender() = default;
    explicit InputSender(std::shared_ptr<detail::InputQueueState> s);
    InputSender(const InputSender& o);
    InputSender(InputSender&& o) noexcept : state_(std::move(o.state_)) {}
    InputSender& operator=(InputSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~InputSender();

    // Waits while the queue is full; false once the task stopped taking input
    // without having taken the message.
    // Takes a named message (see core/race.hpp on g++ 12).
    asio::awaitable<bool> send(SessionInput&& message) const;
    bool closed() const { return !state_ || state_->receiver_closed.load(); }

private:
    std::shared_ptr<detail::InputQueueState> state_;
};

class InputReceiver {
public:
    InputReceiver() = default;
    explicit InputReceiver(std::shared_ptr<detail::InputQueueState> s) : state_(std::move(s)) {}
    InputReceiver(InputReceiver&&) noexcept = default;
    InputReceiver& operator=(InputReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~InputReceiver() { close(); }

    // The next message, or nothing once every sender is gone and the queue is
    // empty (or after close()). A cancelled wait throws operation_aborted and
    // takes nothing.
    asio::awaitable<std::optional<SessionInput>> receive();
    // Stop taking input: waiting and later sends fail, queued messages are dropped.
    void close();

private:
    std::optional<std::optional<detail::QueuedInput>> try_take();
    std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue();

} // namespace brackwen::session
