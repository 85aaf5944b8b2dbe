#include "session/ssh_terminal.hpp"

#include "error.hpp"
#include "session/format.hpp"
#include "session/race.hpp"

#include <libssh/callbacks.h>

#include <deque>

namespace brackwen::session {

// Lives on the reactor: the channel, the exit messages its callbacks queue
// and how far its stream has been delivered.
struct TerminalChannelState {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    const SshConnection* connection = nullptr; // owns the reactor this state lives on
    ssh_channel_callbacks_struct callbacks{};
    std::deque<ChannelMessage> exits; // exit status and signal, in arrival order
    bool eof_delivered = false;
    bool close_delivered = false;
    bool ended = false; // close() ran or the stream was reported over
};

namespace {

constexpr std::size_t read_chunk = 256 * 1024;

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<TerminalChannelState*>(userdata)->exits.push_back(
        ChannelExitStatus{static_cast<std::uint32_t>(status)});
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
    static_cast<TerminalChannelState*>(userdata)->exits.push_back(ChannelExitSignal{signal ? signal : ""});
}

bool transport_gone(const TerminalChannelState& s) {
    return !s.session || !ssh_is_connected(s.session) || (ssh_get_status(s.session) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

// Reads what the channel holds, stdout before stderr; empty when nothing waits.
std::optional<ChannelData> read_available(TerminalChannelState& s) {
    for (int is_stderr : {0, 1}) {
        int ready = ssh_channel_poll(s.channel, is_stderr);
        if (ready <= 0) continue;
        ChannelData data;
        data.extended = is_stderr != 0;
        data.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(ready), read_chunk));
        int n = ssh_channel_read_nonblocking(s.channel, data.bytes.data(), static_cast<std::uint32_t>(data.bytes.size()),
                                             is_stderr);
        if (n <= 0) continue;
        data.bytes.resize(static_cast<std::size_t>(n));
        return data;
    }
    return std::nullopt;
}

// Runs `fn` once on the reactor and waits for it.
asio::awaitable<void> once_on_reactor(SshReactor& reactor, const std::function<void()>& fn_ref) {
    auto fn = fn_ref;
    std::function<std::optional<bool>()> step = [fn]() -> std::optional<bool> {
        fn();
        return true;
    };
    auto out = co_await reactor.run<bool>(step);
    out.take();
}

std::string reply_error_text(const TerminalChannelState& s, const std::string& label) {
    if (ssh_channel_is_eof(s.channel) || ssh_channel_is_closed(s.channel)) return format("Channel closed during {}", label);
    return format("Channel ended before {} acknowledgement", label);
}

} // namespace

SshTerminalChannel::SshTerminalChannel(std::shared_ptr<SshConnection> connection,
                                       std::shared_ptr<TerminalChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

SshTerminalChannel::~SshTerminalChannel() {
    // libssh objects are freed on their own thread; the connection stays until then.
    connection_->reactor().post([connection = connection_, state = state_] {
        if (state->channel && connection->alive()) ssh_channel_free(state->channel);
        state->channel = nullptr;
    });
}

bool SshTerminalChannel::transport_closed() const { return !connection_->alive(); }

asio::awaitable<void> SshTerminalChannel::write(const std::vector<std::uint8_t>& bytes) {
    auto state = state_;
    auto data = std::make_shared<std::vector<std::uint8_t>>(bytes);
    std::size_t sent = 0;
    // Waits for channel window as libssh requires: what does not fit is retried after the next poll.
    std::function<std::optional<bool>()> step = [state, data, sent]() mutable -> std::optional<bool> {
        if (!state->channel || state->ended) throw Error("The terminal channel is closed");
        if (transport_gone(*state)) throw Error(ssh_get_error(state->session));
        while (sent < data->size()) {
            int n = ssh_channel_write(state->channel, data->data() + sent, static_cast<std::uint32_t>(data->size() - sent));
            if (n == SSH_ERROR) throw Error(ssh_get_error(state->session));
            if (n <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto out = co_await connection_->reactor().run<bool>(step);
    out.take();
}

asio::awaitable<void> SshTerminalChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
    auto state = state_;
    std::function<void()> fn = [state, cols, rows] {
        if (state->channel && !state->ended)
            ssh_channel_change_pty_size(state->channel, static_cast<int>(cols), static_cast<int>(rows));
    };
    try {
        co_await once_on_reactor(connection_->reactor(), fn);
    } catch (const std::exception&) {
        // A window change that cannot be sent is not reported.
    }
}

asio::awaitable<std::optional<ChannelMessage>> SshTerminalChannel::next_message() {
    auto state = state_;
    std::function<std::optional<std::optional<ChannelMessage>>()> step =
        [state]() -> std::optional<std::optional<ChannelMessage>> {
        using Result = std::optional<std::optional<ChannelMessage>>;
        if (state->ended || !state->channel) return Result(std::optional<ChannelMessage>());
        if (!state->exits.empty()) {
            ChannelMessage m = std::move(state->exits.front());
            state->exits.pop_front();
            return Result(std::move(m));
        }
        if (auto data = read_available(*state)) return Result(ChannelMessage(std::move(*data)));
        // Past the data: the transport's end comes before the channel's own close,
        // because libssh reports every channel closed once the transport is gone.
        if (transport_gone(*state) || !state->connection->alive()) {
            state->ended = true;
            return Result(std::optional<ChannelMessage>());
        }
        if (!state->eof_delivered && ssh_channel_is_eof(state->channel)) {
            state->eof_delivered = true;
            return Result(ChannelMessage(ChannelEof{}));
        }
        if (!state->close_delivered && ssh_channel_is_closed(state->channel)) {
            state->close_delivered = true;
            return Result(ChannelMessage(ChannelClose{}));
        }
        if (state->close_delivered) {
            state->ended = true;
            return Result(std::optional<ChannelMessage>());
        }
        return std::nullopt;
    };
    auto out = co_await connection_->reactor().run<std::optional<ChannelMessage>>(step, true);
    std::optional<ChannelMessage> message = out.take();
    co_return message;
}

asio::awaitable<void> SshTerminalChannel::close() {
    auto state = state_;
    std::function<void()> fn = [state] {
        state->ended = true;
        if (!state->channel || transport_gone(*state)) return;
        if (!ssh_channel_is_closed(state->channel)) {
            ssh_channel_send_eof(state->channel); // a failure does not stop the close
            ssh_channel_close(state->channel);
        }
    };
    try {
        co_await once_on_reactor(connection_->reactor(), fn);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> SshTerminalChannel::close_only() {
    auto state = state_;
    std::function<void()> fn = [state] {
        state->ended = true;
        if (state->channel && !transport_gone(*state) && !ssh_channel_is_closed(state->channel))
            ssh_channel_close(state->channel);
    };
    try {
        co_await once_on_reactor(connection_->reactor(), fn);
    } catch (const std::exception&) {
    }
}

namespace {

// What one turn of a reply wait yields: output to pass on, or the reply.
struct ReplyTurn {
    std::vector<std::uint8_t> output;
    bool replied = false;
};

} // namespace

asio::awaitable<void> SshTerminalChannel::request(const std::string& label_ref, std::uint32_t cols, std::uint32_t rows,
                                                  const std::optional<std::string>& command_ref,
                                                  SessionEventSink& sink) {
    auto state = state_;
    std::string label = label_ref;
    std::optional<std::string> command = command_ref;
    bool sent = false;
    std::function<std::optional<ReplyTurn>()> step = [state, label, command, cols, rows,
                                                     sent]() mutable -> std::optional<ReplyTurn> {
        if (!state->channel) throw Error(reply_error_text(*state, label));
        // Output that arrives before the reply is terminal output all the same.
        if (auto data = read_available(*state)) return ReplyTurn{std::move(data->bytes), false};
        int rc = SSH_ERROR;
        if (label == "PTY")
            rc = ssh_channel_request_pty_size(state->channel, "xterm-256color", static_cast<int>(std::max(cols, 1u)),
                                              static_cast<int>(std::max(rows, 1u)));
        else if (command)
            rc = ssh_channel_request_exec(state->channel, command->c_str());
        else
            rc = ssh_channel_request_shell(state->channel);
        bool first = !sent;
        sent = true;
        if (rc == SSH_OK) return ReplyTurn{{}, true};
        if (rc == SSH_AGAIN) {
            if (ssh_channel_is_eof(state->channel) || ssh_channel_is_closed(state->channel))
                throw Error(format("Channel closed during {}", label));
            return std::nullopt;
        }
        if (first) {
            auto text = label == "PTY" ? "Failed to request PTY"
                        : command      ? "Failed to request tmux attach"
                                       : "Failed to start remote shell";
            throw Error(ssh_get_error(state->session)).wrap(text);
        }
        if (ssh_get_error_code(state->session) == SSH_REQUEST_DENIED)
            throw Error(format("Remote server rejected {} request", label));
        throw Error(reply_error_text(*state, label));
    };
    for (;;) {
        auto turn_op = connection_->reactor().run<ReplyTurn>(step);
        ReplyTurn turn = (co_await std::move(turn_op)).take();
        if (!turn.output.empty()) sink.push_output(turn.output);
        if (turn.replied) co_return;
    }
}

namespace {

asio::awaitable<void> await_request_reply(SshTerminalChannel& channel, const std::string& label, std::uint32_t cols,
                                          std::uint32_t rows, const std::optional<std::string>& command,
                                          SessionEventSink& sink, std::chrono::milliseconds limit) {
    auto op = capture_void(channel.request(label, cols, rows, command, sink));
    auto result = co_await within(std::move(op), limit);
    if (!result) throw Error(format("Timed out waiting for {} acknowledgement", label));
    result->take();
}

asio::awaitable<bool> request_terminal_channel(SshTerminalChannel& channel, std::uint32_t cols, std::uint32_t rows,
                                               const std::optional<std::string>& command, SessionEventSink& sink,
                                               std::chrono::milliseconds reply_limit) {
    std::string pty = "PTY";
    co_await await_request_reply(channel, pty, cols, rows, command, sink, reply_limit);
    std::string start = command ? "tmux attach" : "shell";
    co_await await_request_reply(channel, start, cols, rows, command, sink, reply_limit);
    co_return true;
}

} // namespace

asio::awaitable<std::shared_ptr<SshTerminalChannel>> open_terminal_channel(
    const std::shared_ptr<SshConnection>& connection, const storage::ConnectionProfile& target, std::uint64_t total,
    const std::function<void(const RouteEvent&)>& on_event, TerminalLimits limits) {
    auto conn = connection;
    auto label = hop_label(total, total, target);
    if (on_event) {
        try {
            on_event(RouteEvent{ConnectionStage::terminal, target.host, target.port, total, total});
        } catch (const std::exception&) {
        }
    }
    auto state = std::make_shared<TerminalChannelState>();
    const SshConnection* route = conn.get();
    // The route's hops are the reactor's: the target's session is looked up there.
    std::function<std::optional<bool>()> step = [state, route]() -> std::optional<bool> {
        ssh_session session = route->session();
        if (!state->channel) {
            state->session = session;
            state->connection = route;
            state->channel = ssh_channel_new(session);
            if (!state->channel) throw Error(ssh_get_error(session));
        }
        int rc = ssh_channel_open_session(state->channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) throw Error(ssh_get_error(session));
        state->callbacks.userdata = state.get();
        state->callbacks.channel_exit_status_function = on_exit_status;
        state->callbacks.channel_exit_signal_function = on_exit_signal;
        ssh_callbacks_init(&state->callbacks);
        ssh_set_channel_callbacks(state->channel, &state->callbacks);
        return true;
    };
    auto channel = std::make_shared<SshTerminalChannel>(conn, state);
    auto op = conn->reactor().run<bool>(step);
    auto result = co_await within(std::move(op), limits.open_channel);
    if (!result) throw Error(format("{}: Opening terminal channel timed out", label));
    if (result->error) {
        std::string inner;
        try {
            std::rethrow_exception(result->error);
        } catch (const Error& e) {
            inner = e.message();
        } catch (const std::exception& e) {
            inner = e.what();
        }
        throw Error(format("{}: Opening terminal channel failed: {}", label, inner));
    }
    co_return channel;
}

asio::awaitable<OpenedTerminal> open_terminal(const std::shared_ptr<SshTerminalChannel>& channel_ref, SshSessionInfo info,
                                              std::uint32_t cols, std::uint32_t rows,
                                              const std::optional<std::string>& exec_command, SessionEventSink&& sink_in,
                                              TerminalLimits limits) {
    auto channel = channel_ref;
    SessionEventSink sink = std::move(sink_in);
    std::optional<std::string> command = exec_command;
    auto start = capture(request_terminal_channel(*channel, cols, rows, command, sink, limits.reply));
    auto started = co_await within(std::move(start), limits.start);
    std::optional<Error> failure;
    if (!started) {
        failure = Error("Timed out starting the remote terminal");
    } else if (started->error) {
        try {
            std::rethrow_exception(started->error);
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = Error(e.what());
        }
    }
    if (failure) {
        auto close = capture_void(channel->close_only());
        co_await within(std::move(close), limits.close_on_failure);
        throw *failure;
    }

    sink.status("connected", format("{}@{}", info.username, info.host), std::nullopt);
    auto [input_sender, input_receiver] = make_input_queue();
    auto [close_sender, close_receiver] = make_one_shot<Unit>();
    TerminalTask task{std::move(sink), std::move(input_receiver), channel, info.disconnect_reason,
                      std::move(close_receiver), command.has_value()};
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn_session_task(ex, run_ssh_terminal_reader(std::move(task)));
    co_return OpenedTerminal{SessionParts{std::move(input_sender), std::move(close_sender), std::move(info)},
                             std::move(handle)};
}

} // namespace brackwen::session
