#include "session/local_shell.hpp"

#include "core/error.hpp"
#include "core/run_on.hpp"
#include "core/signal.hpp"
#include "core/unique_fd.hpp"
#include "session/local_pty.hpp"
#include "session/output_pump.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

namespace brackwen::session {
namespace {

using asio::experimental::as_tuple;

constexpr std::size_t read_size = 8192;
constexpr std::size_t output_backlog = 256; // chunks waiting for the pump
// What the end still takes from the master without blocking; a background
// job that keeps writing must not keep the session from ending.
constexpr std::size_t drain_limit = output_backlog * read_size;
// How long a hung-up shell has to pass the hang-up on to its jobs and exit
// (bash takes a few milliseconds) before it is killed.
constexpr std::chrono::milliseconds hang_up_grace{500};
constexpr std::chrono::milliseconds exit_check{5};

// Writes what the pty takes now, from `done` on: 0 once it is all written or
// the pty is full, else the errno that failed the write.
int write_what_fits(int fd, const std::vector<std::uint8_t>& bytes, std::size_t& done) {
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno != EAGAIN ? errno : 0;
    }
    return 0;
}

// A write the pty cannot take at once goes on in a thread of its own that
// waits in poll(): a paste then moves at the pace the shell reads it, one wake
// per room the pty makes, not a reactor wake and a hand-off to the strand.
// It writes through its own copy of the master and ends on the stop event, so
// it never writes to a descriptor the pump has closed and reused.
struct PtyWrite {
    UniqueFd master;
    std::shared_ptr<UniqueFd> stop;
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;
    int error = 0; // ECANCELED: stopped
    Latch finished;
};

void write_rest(const std::shared_ptr<PtyWrite>& w) {
    for (;;) {
        if ((w->error = write_what_fits(w->master.get(), w->bytes, w->done)) != 0 || w->done == w->bytes.size())
            break;
        pollfd fds[2] = {{w->master.get(), POLLOUT, 0}, {w->stop->get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            w->error = errno;
            break;
        }
        if (fds[1].revents != 0) {
            w->error = ECANCELED;
            break;
        }
    }
    // Closed before the write reports its end: the pump's close of the
    // master must be the last, or the terminal is not hung up.
    w->master.reset();
    w->finished.fire();
}

// Everything below runs on the session's strand, so the pump's fields need no lock.
struct ShellPump {
    ShellPump(const asio::any_io_executor& ex, int fd, pid_t child, InputReceiver in, UniqueFd stop)
        : master(ex, fd), pid(child), doorbell(ex), room(ex), input(std::move(in)),
          stop_writes(std::make_shared<UniqueFd>(std::move(stop))) {}
    ShellPump(const ShellPump&) = delete;
    ShellPump& operator=(const ShellPump&) = delete;
    ~ShellPump() { stop_writing(); }

    void stop_writing() { (void)::eventfd_write(stop_writes->get(), 1); }

    asio::posix::stream_descriptor master;
    pid_t pid;
    Doorbell doorbell; // output, the writer's end or the close signal
    Doorbell room;     // the pump took the queued output
    InputReceiver input;
    std::deque<std::vector<std::uint8_t>> output;
    bool stopping = false;
    bool reader_ended = false;
    bool input_closed = false;
    bool write_failed = false;
    Latch reader_done;
    Latch writer_done;
    std::shared_ptr<UniqueFd> stop_writes; // read by a write's own thread
};

asio::awaitable<void> read_master(std::shared_ptr<ShellPump> pump) {
    std::array<std::uint8_t, read_size> buffer;
    for (;;) {
        // A page that is behind holds output here, and then the shell itself.
        while (pump->output.size() >= output_backlog && !pump->stopping)
            co_await pump->room.wait_until(std::chrono::steady_clock::time_point::max());
        if (pump->stopping) break;
        auto [ec, n] = co_await pump->master.async_read_some(asio::buffer(buffer), as_tuple(asio::use_awaitable));
        if (n > 0) {
            pump->output.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            pump->doorbell.ring();
        }
        if (ec) {
            // EIO once no process holds the pty any more.
            if (ec != asio::error::operation_aborted) pump->reader_ended = true;
            pump->doorbell.ring();
            break;
        }
    }
    pump->reader_done.fire();
}

// One write at a time, and no input taken meanwhile: a Resize waits behind
// the Data queued before it, and a shell that reads nothing fills the
// session's queue instead of our memory.
asio::awaitable<void> write_master(std::shared_ptr<ShellPump> pump) {
    for (;;) {
        std::optional<SessionInput> message;
        try {
            message = co_await pump->input.receive();
        } catch (const asio::system_error&) {
        }
        if (!message) {
            pump->input_closed = true;
            break;
        }
        // Taken just before the end began: the cancel has already passed, and
        // a write to a shell that reads nothing would never finish.
        if (pump->stopping) break;
        if (auto* resize = std::get_if<InputResize>(&*message)) {
            resize_local_pty(pump->master.native_handle(), resize->cols, resize->rows); // a refusal is ignored
            continue;
        }
        auto& bytes = std::get<InputData>(*message).bytes;
        if (bytes.empty()) continue;
        // Keystrokes fit at once and are written here.
        int fd = pump->master.native_handle();
        std::size_t written = 0;
        int error = write_what_fits(fd, bytes, written);
        if (!error && written < bytes.size()) {
            auto rest = std::make_shared<PtyWrite>();
            rest->master = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            rest->stop = pump->stop_writes;
            rest->bytes = std::move(bytes);
            rest->done = written;
            if (!rest->master) error = errno;
            try {
                // Not run_on's pool: a shell that reads nothing holds this write until the end.
                if (!error) std::thread(write_rest, rest).detach();
            } catch (const std::system_error& e) { // no thread to be had: the write fails, the pump ends
                error = e.code().value() ? e.code().value() : EAGAIN;
            }
            if (!error) {
                co_await rest->finished.wait();
                error = rest->error;
            }
        }
        if (error) {
            if (!pump->stopping && error != ECANCELED) pump->write_failed = true;
            break;
        }
    }
    pump->doorbell.ring();
    pump->writer_done.fire();
}

asio::awaitable<void> ring_on_close(std::shared_ptr<Latch> close, std::shared_ptr<ShellPump> pump) {
    co_await close->wait();
    pump->doorbell.ring();
}

enum class ChildState { running, exited, unknown };

struct ChildCheck {
    ChildState state = ChildState::running;
    std::string failure;
};

// Only this pid is waited for: other children of the program are not ours to reap.
ChildCheck check_child(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return {ChildState::exited, {}};
        if (got == 0) return {ChildState::running, {}};
        if (errno == EINTR) continue;
        return {ChildState::unknown, std::strerror(errno)};
    }
}

// Whether the shell ends within `grace`; once ended it is reaped.
asio::awaitable<ChildState> exited_within(pid_t pid, std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto give_up = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto check = check_child(pid);
        if (check.state != ChildState::running || std::chrono::steady_clock::now() >= give_up) co_return check.state;
        timer.expires_after(exit_check);
        auto tick = timer.async_wait(as_tuple(asio::use_awaitable));
        co_await std::move(tick);
    }
}

// Runs on the blocking pool: the shell is still our unreaped child, so its pid is still its own.
Done reap_local_shell(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

struct ShellTask {
    std::shared_ptr<ShellPump> pump;
    SessionEventSink sink;
    CloseReceiver close;
    asio::any_io_executor blocking;
    std::chrono::milliseconds interval;
};

// What the local shell does on each turn of its output loop: it hands the
// pty's output to the sink and looks for a close, the writer's end and the
// reader's; its own deadline is the check of the child.
struct ShellLoop {
    ShellPump& pump;
    SessionEventSink& sink;
    CloseReceiver& close;
    std::chrono::milliseconds interval;
    SteadyTime next_check;
    std::optional<std::string> failure;
    ChildState child = ChildState::running;

    void before_wait(NextDeadline& next, const PumpTurn&) { next.add(next_check); }

    PumpTurn on_wake() {
        PumpTurn turn;
        turn.held = sink.congested();
        if (!turn.held && !pump.output.empty()) {
            while (!pump.output.empty()) {
                sink.push_output(pump.output.front());
                pump.output.pop_front();
            }
            pump.room.ring();
        }
        if (close.fired() || pump.input_closed) {
            turn.ending = true;
        } else if (pump.write_failed) {
            failure = "Failed to write to local shell";
            turn.ending = true;
        } else if (pump.reader_ended && pump.output.empty()) {
            turn.ending = true;
        }
        return turn;
    }

    bool on_passed(const PassedDeadlines& passed) {
        if (!passed(next_check)) return false;
        auto check = check_child(pump.pid);
        child = check.state;
        if (child == ChildState::exited) return true;
        if (child == ChildState::unknown) {
            failure = "Failed to check local shell: " + check.failure;
            return true;
        }
        next_check = passed.now() + interval;
        return false;
    }
};

asio::awaitable<void> run_local_shell_io(ShellTask task) {
    auto ex = co_await asio::this_coro::executor;
    auto pump = task.pump;
    auto& sink = task.sink;
    asio::co_spawn(ex, read_master(pump), asio::detached);
    asio::co_spawn(ex, write_master(pump), asio::detached);
    asio::co_spawn(ex, ring_on_close(task.close.shared_latch(), pump), asio::detached);

    ShellLoop loop{*pump, sink, task.close, task.interval, std::chrono::steady_clock::now() + task.interval};
    co_await run_output_pump(pump->doorbell, sink, loop);
    auto& failure = loop.failure;
    ChildState child = loop.child;

    // Stop input and the reader; a write stuck on a shell that reads nothing is cancelled.
    pump->stopping = true;
    pump->input.close();
    pump->room.ring();
    pump->stop_writing();
    asio::error_code ignored;
    pump->master.cancel(ignored);
    co_await pump->reader_done.wait();
    co_await pump->writer_done.wait();
    for (auto& chunk : pump->output) sink.push_output(chunk);
    pump->output.clear();

    // What the shell wrote before the end; EAGAIN or EIO ends the drain,
    // since a background job may still hold the pty open.
    int fd = pump->master.native_handle();
    std::array<std::uint8_t, read_size> buffer;
    std::size_t drained = 0;
    while (drained < drain_limit) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            sink.push_output(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            drained += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // The last close of the master hangs the terminal up, as closing a
    // terminal does: the kernel sends the shell SIGHUP, bash passes it on to
    // its jobs (not to those run with nohup, setsid or disown) and exits.
    // A SIGHUP sent alone can stay pending while bash waits for input; the
    // hang-up ends that wait too.
    pump->master.close(ignored);

    // A pid that waitpid no longer knows may belong to another process by now: never signal it.
    pid_t pid = pump->pid;
    // Every shell at the program's end has its grace at once, each on its own strand.
    if (child == ChildState::running) {
        auto exiting = exited_within(pid, hang_up_grace);
        child = co_await std::move(exiting);
    }
    // A shell that ignores the hang-up ends all the same.
    if (child == ChildState::running) {
        auto reap = [pid] { return reap_local_shell(pid); };
        auto reaping = run_on<Done>(task.blocking, reap);
        // Its outcome is not taken: a pool that has stopped leaves the shell to the program's end.
        co_await std::move(reaping);
    }

    sink.flush();
    if (failure)
        sink.status("error", std::move(*failure), std::nullopt);
    else
        sink.status("closed", std::string("Shell exited"), std::nullopt);
}

} // namespace

OpenedLocalShell open_local_shell(LocalShellRequest request) {
    LocalPtySpec spec;
    spec.shell = choose_local_shell();
    spec.folder = choose_local_folder(request.cwd);
    spec.cols = request.cols;
    spec.rows = request.rows;
    // Before the shell starts: nothing can fail once it runs.
    UniqueFd stop_writes(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_writes) throw errno_error("Failed to open local PTY", errno);
    auto spawned = spawn_local_pty(spec);

    auto strand = asio::make_strand(request.executor);
    auto [input_sender, input_receiver] = make_input_queue();
    auto [close_sender, close_receiver] = make_one_shot<Unit>();
    auto pump = std::make_shared<ShellPump>(strand, spawned.master, spawned.pid, std::move(input_receiver),
                                             std::move(stop_writes));

    SessionEventSink sink(std::move(request.sender));
    if (request.congestion) sink.set_congestion(std::move(request.congestion));
    sink.status("connected", spec.shell, std::nullopt);

    ShellTask task{std::move(pump), std::move(sink), std::move(close_receiver), request.blocking_executor,
                   request.check_interval};
    auto handle = spawn_session_task(strand, run_local_shell_io(std::move(task)));
    return OpenedLocalShell{SessionParts{std::move(input_sender), std::move(close_sender), std::nullopt},
                            std::move(handle)};
}

std::string open_local_shell_session(SessionManager& sessions, LocalShellRequest request) {
    auto opened = open_local_shell(std::move(request));
    return sessions.register_session(std::move(opened.parts), std::move(opened.task));
}

} // namespace brackwen::session
