#pragma once

// One layer for every channel of a route (terminals, exec for tmux and
// metrics, the sftp subsystem, direct-tcpip for forwards and SOCKS5). The
// reactor reads each channel into a bounded queue and stops reading one whose
// queue is full, so its SSH window closes and the server holds back; the
// coroutine side awaits that queue, never a request per read. Writes wait
// for the window and complete whole, in order with end-of-file. Requests
// carry their deadline to the reactor. The libssh channel is freed on the
// reactor thread: when the Channel is dropped, or when the route ends first.

#include "core/error.hpp"
#include "ssh/channel_events.hpp"
#include "ssh/connection.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brackwen::ssh {

// In the order the server sent them; the stream ends after a close, or
// without one when the transport ends.
using ChannelRead = std::variant<ChannelData, ChannelEof, ChannelClose, ChannelExitStatus, ChannelExitSignal>;

struct PtyRequest {
    std::string term = "xterm-256color";
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
};
struct ShellRequest {};
struct ExecRequest {
    std::string command;
};
struct SubsystemRequest {
    std::string name; // "sftp"
};
using ChannelRequest = std::variant<PtyRequest, ShellRequest, ExecRequest, SubsystemRequest>;

enum class RequestReply {
    accepted,
    not_sent,       // the library refused to send it (library_error says why)
    denied,         // the server answered with a failure
    channel_closed, // the channel ended while the reply was awaited
    no_reply,       // the library gave up waiting
    timed_out,      // the deadline passed on the reactor
};
struct RequestOutcome {
    RequestReply reply = RequestReply::accepted;
    std::string library_error;
};

// A deadline that passed on the reactor.
class ChannelTimeout : public Error {
public:
    using Error::Error;
};

struct ChannelOptions {
    std::size_t queue_bytes = 1024 * 1024; // reading stops above this
};

class ChannelCore; // reactor side and the shared queue

class Channel {
public:
    // A "session" channel on the route's last hop. Throws ChannelTimeout, or
    // Error with the library's text.
    static asio::awaitable<std::shared_ptr<Channel>> open_session(std::shared_ptr<SshConnection> connection,
                                                                  std::chrono::milliseconds limit,
                                                                  ChannelOptions options = {});
    // A "direct-tcpip" channel from the route's last hop to host:port.
    static asio::awaitable<std::shared_ptr<Channel>> open_direct_tcpip(std::shared_ptr<SshConnection> connection,
                                                                       std::string host, std::uint16_t port,
                                                                       std::chrono::milliseconds limit,
                                                                       ChannelOptions options = {});
    ~Channel(); // closes and frees on the reactor
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sends one request with want-reply and awaits its answer.
    asio::awaitable<RequestOutcome> request(ChannelRequest request, std::chrono::milliseconds limit);
    // The same, throwing Error unless accepted.
    asio::awaitable<void> request_exec(std::string command, std::chrono::milliseconds limit);
    asio::awaitable<void> request_subsystem(std::string name, std::chrono::milliseconds limit);
    asio::awaitable<void> request_pty_shell(PtyRequest pty, std::chrono::milliseconds limit);
    // No reply is asked for; a failure is not reported.
    asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows);

    // The next message, or nothing once the stream has ended or close() ran.
    asio::awaitable<std::optional<ChannelRead>> read();
    // What is queued now, without waiting; `ended` tells nothing from nothing ever again.
    std::optional<ChannelRead> try_read(bool* ended = nullptr);
    // `wake` is called (on the reactor thread, so it must be quick) whenever
    // a reader waiting in read() would wake: for a task that waits on more
    // than this channel and takes with try_read().
    void on_arrival(std::function<void()> wake);
    // While a reader gathers output, data wakes it only once `bytes` of it
    // wait (1, the default: at the first byte); other messages still wake
    // it at once. A stream wakes its reader a few times per MiB instead of
    // once per packet, and never sits in a full queue until a timer.
    void wake_above(std::size_t bytes);
    // Completes once every byte is in the channel; throws Error if the
    // channel or its transport ends first. Abandoning a write closes the channel.
    asio::awaitable<void> write(std::vector<std::uint8_t> bytes);
    // End-of-file after every earlier write.
    asio::awaitable<void> send_eof();
    // Ends reading at once, then asks the server to close (end-of-file first
    // if asked); pending writes fail. Never throws.
    asio::awaitable<void> close(bool eof_first = true);

    bool transport_closed() const;
    const std::shared_ptr<SshConnection>& connection() const { return connection_; }

private:
    Channel(std::shared_ptr<SshConnection> connection, std::shared_ptr<ChannelCore> core);
    static asio::awaitable<std::shared_ptr<Channel>> open(std::shared_ptr<SshConnection> connection,
                                                          std::optional<std::pair<std::string, std::uint16_t>> forward,
                                                          std::chrono::milliseconds limit, ChannelOptions options);

    std::shared_ptr<SshConnection> connection_;
    std::shared_ptr<ChannelCore> core_;
};

} // namespace brackwen::ssh
