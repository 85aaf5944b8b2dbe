#include "session/terminal.hpp"

#include "core/race.hpp"
#include "session/output_pump.hpp"

#include <algorithm>
#include <array>
#include <deque>

namespace brackwen::session {

std::string_view remote_channel_closed_text() { return "The remote SSH channel closed"; }

std::string signal_text(std::string_view name) {
    static constexpr std::array<std::string_view, 12> known = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                               "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
    if (std::find(known.begin(), known.end(), name) != known.end()) return std::string(name);
    return "Custom(\"" + std::string(name) + "\")";
}

void record_exit_status(EndMessages& m, bool tmux, std::uint32_t status) {
    auto n = std::to_string(status);
    if (!tmux)
        m.closing = "Remote shell exited (status " + n + ")";
    else if (status == 0)
        m.closing = "Detached from tmux";
    else if (status == 127)
        m.failure = "TMUX_UNAVAILABLE: tmux is unavailable on the remote host";
    else
        m.failure = "TMUX_ATTACH_FAILED: tmux exited with status " + n;
}

void record_exit_signal(EndMessages& m, bool tmux, std::string_view name) {
    if (!tmux)
        m.closing = "Remote shell terminated by signal " + signal_text(name);
    else
        m.failure = "TMUX_ATTACH_FAILED: tmux terminated by signal " + signal_text(name);
}

StatusEvent final_terminal_status(const TerminalEnd& end) {
    if (end.cause == EndCause::closed || end.close_signalled) return {"closed", "SSH session closed", {}};
    if (end.messages.failure) return {"error", end.messages.failure, {}};
    if (end.messages.closing) return {"closed", end.messages.closing, {}};
    if (end.cause == EndCause::stream_ended && !end.eof_received) {
        // The transport ended under the session.
        auto reason = disconnect_reason_or_default(end.disconnect);
        bool retry = reason.transient && !end.tmux;
        return {"error", reason.message, retry ? std::optional<bool>(true) : std::nullopt};
    }
    if (end.cause == EndCause::write_failed) return {"error", end.write_failure.value_or("Write failed"), {}};
    return {"closed", std::string(remote_channel_closed_text()), {}};
}

namespace {

// What one look takes at most: output that comes faster than the page takes
// it must not keep the task from its other duties (a close, the writer's
// end). The channel hands over pieces of up to 256 KiB.
constexpr int messages_per_look = 16;
constexpr std::size_t bytes_per_look = 256 * 1024;
// Output gathered for the page wakes the task once this much waits: two
// looks' worth, half of what the channel queues before it stops reading.
constexpr std::size_t gather_wake_bytes = 2 * bytes_per_look;

// What the task shares with its writer, which runs beside it, and with the
// channel's arrivals, which ring from the route's thread.
struct Pump {
    Pump(const asio::any_io_executor& ex, InputReceiver in, std::shared_ptr<TerminalChannel> ch)
        : doorbell(std::make_shared<Doorbell>(ex)), input(std::move(in)), channel(std::move(ch)) {}

    std::mutex mutex;
    std::optional<std::optional<Error>> writer_done; // ended, with its failure if it failed
    std::shared_ptr<Doorbell> doorbell; // the writer ended, output arrived, or the close signal fired
    InputReceiver input;
    std::shared_ptr<TerminalChannel> channel;

    void writer_ended(std::optional<Error> failure) {
        {
            std::lock_guard lock(mutex);
            writer_done = std::move(failure);
        }
        doorbell->ring();
    }
    std::optional<std::optional<Error>> take_writer_done() {
        std::lock_guard lock(mutex);
        return std::exchange(writer_done, std::nullopt);
    }
};

asio::awaitable<void> run_ssh_terminal_writer(std::shared_ptr<Pump> pump) {
    for (;;) {
        std::optional<SessionInput> message = co_await pump->input.receive();
        if (!message) break;
        if (auto* resize = std::get_if<InputResize>(&*message)) {
            std::uint32_t cols = std::max<std::uint32_t>(resize->cols, 1);
            std::uint32_t rows = std::max<std::uint32_t>(resize->rows, 1);
            co_await pump->channel->window_change(cols, rows);
            continue;
        }
        std::vector<std::uint8_t> bytes = std::move(std::get<InputData>(*message).bytes);
        if (bytes.empty()) continue;
        std::optional<Error> failure;
        try {
            co_await pump->channel->write(bytes);
        } catch (const Error& e) {
            failure = e.wrap("Write failed");
        } catch (const std::exception& e) {
            failure = Error(e.what()).wrap("Write failed");
        }
        if (failure) {
            pump->writer_ended(std::move(failure));
            co_return;
        }
    }
    pump->writer_ended(std::nullopt);
}

// The close signal rings the task's doorbell; it fires at the latest when
// the session's entry goes, so this ends with the session.
asio::awaitable<void> ring_on_close(std::shared_ptr<Latch> close, std::shared_ptr<Doorbell> doorbell) {
    co_await close->wait();
    doorbell->ring();
}

// What the terminal does on each turn of its output loop: it takes what the
// channel has, then the writer's end and the close signal; its own deadline
// is the end-of-file grace.
struct TerminalLoop {
    TerminalTask& task;
    Pump& pump;
    TerminalEnd end{.tmux = task.tmux};
    std::optional<SteadyTime> eof_deadline;
    bool gathering = false;

    void before_wait(NextDeadline& next, const PumpTurn& last) {
        next.add(eof_deadline);
        // Output is being gathered for the page: what arrives until the
        // flush is taken in one look at it, not one wake-up per packet.
        // A stream that brings two looks' worth sooner is taken at once: a
        // plain sleep let the channel's queue fill and its reading stop
        // for most of the window (an exec of a big `cat` ran at a third
        // to a half of OpenSSH's rate, a MiB per gathering window).
        gathering = !last.more && !last.held && !eof_deadline && task.sink.flush_deadline();
        if (gathering) pump.channel->wake_above(gather_wake_bytes);
    }

    PumpTurn on_wake() {
        if (gathering) pump.channel->wake_above(1);
        auto& sink = task.sink;
        PumpTurn turn;
        turn.held = sink.congested();
        std::size_t look_bytes = 0;
        for (int taken = 0; !turn.held && !turn.ending; ++taken) {
            if (taken == messages_per_look || look_bytes >= bytes_per_look) {
                turn.more = true;
                break;
            }
            bool ended = false;
            std::optional<ChannelMessage> message = pump.channel->try_next(ended);
            if (!message) {
                if (ended) {
                    end.cause = EndCause::stream_ended;
                    turn.ending = true;
                }
                break;
            }
            if (auto* data = std::get_if<ChannelData>(&*message)) {
                look_bytes += data->bytes.size();
                sink.push_output(data->bytes);
                turn.held = sink.congested();
            } else if (std::holds_alternative<ChannelEof>(*message)) {
                sink.flush();
                end.eof_received = true;
                if (!eof_deadline) eof_deadline = std::chrono::steady_clock::now() + task.eof_grace;
            } else if (std::holds_alternative<ChannelClose>(*message)) {
                end.cause = EndCause::channel_closed;
                turn.ending = true;
            } else if (auto* status = std::get_if<ChannelExitStatus>(&*message)) {
                record_exit_status(end.messages, task.tmux, status->status);
            } else if (auto* signal = std::get_if<ChannelExitSignal>(&*message)) {
                record_exit_signal(end.messages, task.tmux, signal->name);
            }
        }
        // After the output that came before it.
        if (auto done = pump.take_writer_done(); done && !turn.ending) {
            if (!*done) {
                end.cause = EndCause::closed;
                turn.ending = true;
            } else if (!pump.channel->transport_closed()) {
                end.cause = EndCause::write_failed;
                end.write_failure = (*done)->full_chain();
                turn.ending = true;
            }
            // A write that failed because the transport is gone: the
            // channel's end reports it.
        }
        if (!turn.ending && task.close.fired()) {
            end.cause = EndCause::closed;
            turn.ending = true;
        }
        return turn;
    }

    bool on_passed(const PassedDeadlines& passed) {
        if (!passed(eof_deadline)) return false;
        end.cause = EndCause::channel_closed;
        return true;
    }
};

} // namespace

asio::awaitable<void> run_remote_terminal_session(TerminalTask task) {
    auto ex = co_await asio::this_coro::executor;
    auto pump = std::make_shared<Pump>(ex, std::move(task.input), task.channel);
    // Weak: the channel keeps its listener, and the task's doorbell must not
    // outlive the task through it.
    pump->channel->on_arrival([bell = std::weak_ptr<Doorbell>(pump->doorbell)] {
        if (auto b = bell.lock()) b->ring();
    });
    pump->doorbell->ring(); // for what came before there was anyone to tell
    asio::co_spawn(ex, run_ssh_terminal_writer(pump), asio::detached);
    asio::co_spawn(ex, ring_on_close(task.close.shared_latch(), pump->doorbell), asio::detached);

    auto& sink = task.sink;
    TerminalLoop loop{task, *pump};
    co_await run_output_pump(*pump->doorbell, sink, loop);
    auto& end = loop.end;

    // All output goes ahead of the final status.
    pump->input.close();
    sink.flush();
    end.close_signalled = task.close.fired();
    if (task.disconnect) end.disconnect = task.disconnect->clone();
    auto status = final_terminal_status(end);
    sink.status(std::move(status.state), std::move(status.message), status.retryable);

    asio::steady_timer limit(ex, task.close_limit);
    auto closing = capture_void(pump->channel->close());
    auto expiry = limit.async_wait(asio::use_awaitable);
    co_await first_of(std::move(closing), std::move(expiry));
}

} // namespace brackwen::session
