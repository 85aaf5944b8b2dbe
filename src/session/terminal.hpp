#pragma once

// The remote terminal's session task: it pumps channel output into the
// session's sink, carries input from the session's queue to the channel and
// ends the session with exactly one final status. The SSH channel itself is
// behind TerminalChannel, so the task does not depend on the SSH library.

#include "core/error.hpp"
#include "ssh/channel_events.hpp"
#include "ssh/disconnect.hpp"
#include "session/session_records.hpp"
#include "session/input_queue.hpp"
#include "core/signal.hpp"
#include "session/sink.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackwen::session {

using ssh::DisconnectReason;
using ssh::DisconnectSlot;
using ssh::disconnect_reason_or_default;

std::string_view remote_channel_closed_text();

// One message of the terminal channel as the session task sees it.
using ssh::ChannelClose;
using ssh::ChannelData; // standard error is shown like standard output
using ssh::ChannelEof;
using ssh::ChannelExitSignal;
using ssh::ChannelExitStatus;
struct ChannelOther {};
using ChannelMessage = std::variant<ChannelData, ChannelEof, ChannelClose, ChannelExitStatus, ChannelExitSignal, ChannelOther>;

// "HUP" and the other protocol names as they are; anything else as Custom("NAME").
std::string signal_text(std::string_view protocol_name);

// The exit text of the remote program, kept until the session ends.
struct EndMessages {
    std::optional<std::string> closing; // a "closed" status
    std::optional<std::string> failure; // an "error" status (tmux attach)
};
void record_exit_status(EndMessages& messages, bool tmux, std::uint32_t status);
void record_exit_signal(EndMessages& messages, bool tmux, std::string_view protocol_name);

enum class EndCause {
    closed = 0,         // close requested, or the input queue closed
    channel_closed = 1, // the channel closed, or the end-of-file grace passed
    stream_ended = 2,   // no more channel messages
    write_failed = 3,
};

struct TerminalEnd {
    EndCause cause = EndCause::closed;
    bool close_signalled = false; // the close signal was sent or its sender dropped
    EndMessages messages;
    bool eof_received = false;
    std::optional<std::string> write_failure; // the whole chain, joined
    std::optional<DisconnectReason> disconnect;
    bool tmux = false;
};

// The one final status of a terminal, by the precedence of its end.
StatusEvent final_terminal_status(const TerminalEnd& end);

// The session part of a terminal: what the task needs of the SSH channel.
// The task takes what has arrived when it looks, so output that comes while
// it is busy waits in the channel (whose bounded queue holds the server
// back), and one look takes much at once. Implementations must let close()
// be cancelled; after close() the stream has ended.
class TerminalChannel {
public:
    virtual ~TerminalChannel() = default;
    // Sends session data; fails with the library's error.
    virtual asio::awaitable<void> write(const std::vector<std::uint8_t>& bytes) = 0; // bytes outlive the wait
    // A window-change request; the outcome is not reported.
    virtual asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) = 0;
    // The next message that has arrived, without waiting. Nothing with
    // `ended` false: nothing yet; with `ended` true: nothing ever again.
    virtual std::optional<ChannelMessage> try_next(bool& ended) = 0;
    // Called, from any thread and quickly, whenever a message arrives or the
    // stream ends while the last try_next found nothing. Set once, before
    // the first try_next.
    virtual void on_arrival(std::function<void()> wake) = 0;
    // While the task gathers output for the page, arriving data calls the
    // wake only once `bytes` of it wait (1: at once); other messages still
    // call it at once. A channel may ignore this and wake at every arrival.
    virtual void wake_above(std::size_t bytes) { (void)bytes; }
    // Whether the connection's transport is already gone.
    virtual bool transport_closed() const = 0;
    // End-of-file, then close; failures ignored.
    virtual asio::awaitable<void> close() = 0;
};

struct TerminalTask {
    SessionEventSink sink;
    InputReceiver input;
    std::shared_ptr<TerminalChannel> channel;
    std::shared_ptr<DisconnectSlot> disconnect;
    CloseReceiver close;
    bool tmux = false;
    std::chrono::milliseconds eof_grace = std::chrono::seconds(2);
    std::chrono::milliseconds close_limit = std::chrono::seconds(2);
};

// The session task of a remote terminal; never fails.
asio::awaitable<void> run_remote_terminal_session(TerminalTask task);

} // namespace brackwen::session
