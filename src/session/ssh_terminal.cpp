/*
 * Adapts an ssh::Channel to the terminal channel interface and opens a remote terminal over an SSH
 * connection. open_terminal_channel reports the terminal stage and opens the session channel with
 * a time limit. open_terminal then asks for a PTY and then a shell or the given command, each
 * bounded by limits.reply and both together by limits.start. On failure it closes the channel; on
 * success it spawns the task that runs the session and returns that task's input and close
 * senders. Output that arrives before a refused request is still pushed to the sink, so the user
 * sees what the server printed.
 */
#include "session/ssh_terminal.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/race.hpp"

namespace brackwen::session {

namespace {

// Visitor that moves each ssh::ChannelRead alternative into a ChannelMessage; every alternative
// must convert to ChannelMessage.
struct ToChannelMessage {
    template <class Event>
    ChannelMessage operator()(Event& e) const {
        return std::move(e);
    }
};

} // namespace

SshTerminalChannel::SshTerminalChannel(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}

bool SshTerminalChannel::transport_closed() const { return channel_->transport_closed(); }

asio::awaitable<void> SshTerminalChannel::write(const std::vector<std::uint8_t>& bytes) {
    // The coroutine takes its own copy, so the caller's vector need not outlive the suspension.
    std::vector<std::uint8_t> copy = bytes;
    co_await channel_->write(std::move(copy));
}

asio::awaitable<void> SshTerminalChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
    co_await channel_->window_change(cols, rows);
}

// ended is set by the channel; nullopt means nothing is queued at the moment.
std::optional<ChannelMessage> SshTerminalChannel::try_next(bool& ended) {
    std::optional<ssh::ChannelRead> read = channel_->try_read(&ended);
    if (!read) return std::nullopt;
    return std::visit(ToChannelMessage{}, *read);
}

void SshTerminalChannel::on_arrival(std::function<void()> wake) { channel_->on_arrival(std::move(wake)); }

void SshTerminalChannel::wake_above(std::size_t bytes) { channel_->wake_above(bytes); }

asio::awaitable<void> SshTerminalChannel::close() { co_await channel_->close(true); }

asio::awaitable<void> SshTerminalChannel::close_only() { co_await channel_->close(false); }

asio::awaitable<void> SshTerminalChannel::request(const std::string& label_ref, std::uint32_t cols, std::uint32_t rows,
                                                  const std::optional<std::string>& command_ref,
                                                  SessionEventSink& sink, std::chrono::milliseconds limit) {
    // Copies are taken before the first suspension, so the referenced arguments need not outlive
    // the request.
    std::string label = label_ref;
    std::optional<std::string> command = command_ref;
    ssh::ChannelRequest request;
    // The label picks the request: "PTY" asks for an xterm-256color pty of the given size; any
    // other label asks for exec when a command is given, otherwise a shell. The same command is
    // passed on both calls and only matters on the second.
    if (label == "PTY")
        request = ssh::PtyRequest{"xterm-256color", cols, rows};
    else if (command)
        request = ssh::ExecRequest{*command};
    else
        request = ssh::ShellRequest{};
    ssh::RequestOutcome outcome = co_await channel_->request(std::move(request), limit);
    if (outcome.reply == ssh::RequestReply::accepted) co_return;
    // Output that came before the failed reply is terminal output all the same.
    while (auto queued = channel_->try_read()) {
        auto* data = std::get_if<ssh::ChannelData>(&*queued);
        if (!data) break;
        sink.push_output(data->bytes);
    }
    switch (outcome.reply) {
    case ssh::RequestReply::not_sent: {
        // The not_sent text follows the same choice as the request: PTY, then tmux attach when a
        // command is given, then shell.
        auto text = label == "PTY" ? "Failed to request PTY"
                    : command      ? "Failed to request tmux attach"
                                   : "Failed to start remote shell";
        throw Error(outcome.library_error).wrap(text);
    }
    case ssh::RequestReply::denied:
        throw Error(format("Remote server rejected {} request", label));
    case ssh::RequestReply::channel_closed:
        throw Error(format("Channel closed during {}", label));
    case ssh::RequestReply::timed_out:
        throw Error(format("Timed out waiting for {} acknowledgement", label));
    // Any other reply gets the generic ended-before-acknowledgement error.
    default:
        throw Error(format("Channel ended before {} acknowledgement", label));
    }
}

// Only a session whose connection is an SshSessionConnection has a route; any other kind, or a
// null connection, gives nullptr, which find_live_ssh_session treats as closed.
std::shared_ptr<ssh::SshConnection> ssh_route_of(const SshSessionInfo& info) {
    auto connection = std::dynamic_pointer_cast<SshSessionConnection>(info.connection);
    return connection ? connection->connection() : nullptr;
}

namespace {

asio::awaitable<void> await_request_reply(SshTerminalChannel& channel, const std::string& label, std::uint32_t cols,
                                          std::uint32_t rows, const std::optional<std::string>& command,
                                          SessionEventSink& sink, std::chrono::milliseconds limit) {
    // The whole request is also raced against limit, so a request that stalls outside the
    // channel's own reply wait still times out with the same message.
    auto op = capture_void(channel.request(label, cols, rows, command, sink, limit));
    auto result = co_await within(std::move(op), limit);
    if (!result) throw Error(format("Timed out waiting for {} acknowledgement", label));
    result->take();
}

asio::awaitable<bool> request_terminal_channel(SshTerminalChannel& channel, std::uint32_t cols, std::uint32_t rows,
                                               const std::optional<std::string>& command, SessionEventSink& sink,
                                               std::chrono::milliseconds reply_limit) {
    // The PTY must be accepted before the start request is sent; if the PTY request throws, the
    // start request is never made.
    std::string pty = "PTY";
    co_await await_request_reply(channel, pty, cols, rows, command, sink, reply_limit);
    std::string start = command ? "tmux attach" : "shell";
    co_await await_request_reply(channel, start, cols, rows, command, sink, reply_limit);
    co_return true;
}

} // namespace

asio::awaitable<std::shared_ptr<SshTerminalChannel>> open_terminal_channel(
    const std::shared_ptr<ssh::SshConnection>& connection, const storage::ConnectionProfile& target, std::uint64_t total,
    const std::function<void(const RouteEvent&)>& on_event, TerminalLimits limits) {
    auto conn = connection;
    // The terminal always sits on the last hop, so the label uses total as both hop and count.
    auto label = ssh::hop_label(total, total, ssh::SshEndpoint{.host = target.host, .port = target.port});
    // An exception from the callback is swallowed so that reporting progress cannot stop the
    // channel from opening.
    if (on_event) {
        try {
            on_event(RouteEvent{ConnectionStage::terminal, target.host, target.port, total, total});
        } catch (const std::exception&) {
        }
    }
    // Each handler only builds the text; the single Error thrown afterwards carries the hop label
    // and the cause.
    std::optional<std::string> failure;
    try {
        auto opened = co_await ssh::Channel::open_session(conn, limits.open_channel);
        co_return std::make_shared<SshTerminalChannel>(std::move(opened));
    } catch (const ssh::ChannelTimeout&) {
        failure = format("{}: Opening terminal channel timed out", label);
    } catch (const Error& e) {
        failure = format("{}: Opening terminal channel failed: {}", label, e.message());
    } catch (const std::exception& e) {
        failure = format("{}: Opening terminal channel failed: {}", label, e.what());
    }
    throw Error(*failure);
}

asio::awaitable<OpenedTerminal> open_terminal(const std::shared_ptr<SshTerminalChannel>& channel_ref, SshSessionInfo info,
                                              std::uint32_t cols, std::uint32_t rows,
                                              const std::optional<std::string>& exec_command, SessionEventSink&& sink_in,
                                              TerminalLimits limits) {
    // Copies are taken before the first co_await, and the sink is moved in, because the spawned
    // task takes it over on success.
    auto channel = channel_ref;
    SessionEventSink sink = std::move(sink_in);
    std::optional<std::string> command = exec_command;
    auto start = capture(request_terminal_channel(*channel, cols, rows, command, sink, limits.reply));
    auto started = co_await within(std::move(start), limits.start);
    std::optional<Error> failure;
    // No result means limits.start ran out; a result carrying an error is the first failure of the
    // PTY or start request.
    if (!started) {
        failure = Error("Timed out starting the remote terminal");
    } else if (started->error) {
        failure = as_error(started->error);
    }
    if (failure) {
        // The close is bounded by close_on_failure and its own result is ignored, so the start
        // failure is what gets thrown.
        auto close = capture_void(channel->close_only());
        co_await within(std::move(close), limits.close_on_failure);
        throw *failure;
    }

    // The connected status, with user@host, is sent before the task starts, so it comes ahead of
    // any output the task sends.
    sink.status("connected", format("{}@{}", info.username, info.host), std::nullopt);
    auto [input_sender, input_receiver] = make_input_queue();
    auto [close_sender, close_receiver] = make_one_shot<Unit>();
    // The last field records whether a command was run instead of a shell.
    TerminalTask task{std::move(sink), std::move(input_receiver), channel, info.disconnect_reason,
                      std::move(close_receiver), command.has_value()};
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn_session_task(ex, run_remote_terminal_session(std::move(task)));
    co_return OpenedTerminal{SessionParts{std::move(input_sender), std::move(close_sender), std::move(info)},
                             std::move(handle)};
}

} // namespace brackwen::session
