/*
 * Runs SSH channels on a connection's reactor thread and hands their traffic to coroutines through
 * a locked queue. A ChannelCore has two sides: the reactor side registers libssh callbacks that
 * record how much data waits and which end events came, and after every poll tend() flushes queued
 * writes and fill() moves data, then the held-back events, into the queue; the queue side, under
 * mutex_, is drained by read and try_read, rings the doorbell and listener, and pauses reading
 * above the byte limit. Channel methods send each libssh call to the reactor as a step, and a
 * Channel's destruction posts release() there.
 */
#include "ssh/channel.hpp"

#include "core/format.hpp"
#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/signal.hpp"

#include <libssh/callbacks.h>

#include <deque>
#include <mutex>

namespace brackwen::ssh {

using Clock = std::chrono::steady_clock;

namespace {

// Most bytes read from libssh in one call, and the largest size a merged queued piece may reach.
constexpr std::size_t read_chunk = 256 * 1024;
constexpr std::string_view closed_text = "The channel is closed";

using Completion = Answer<Done>;

void complete(Completion& done, std::exception_ptr error = nullptr) {
    if (error)
        done.fail(std::move(error));
    else
        done.value(Done{});
}

// What a write hears when the reactor drops it unrun (the route stopped first).
std::exception_ptr channel_closed() { return std::make_exception_ptr(Error(std::string(closed_text))); }

} // namespace

class ChannelCore : public RouteOwned {
public:
    ChannelCore(const asio::any_io_executor& ex, std::size_t limit, SshConnection* connection)
        : connection_(connection), limit_(limit), doorbell_(ex) {}

    // Reactor side.
    SshConnection* connection_;
    ssh_session session_ = nullptr;
    ChannelHandle channel_;
    ssh_channel_callbacks_struct callbacks_{};
    // End-of-file, exit and close in the order their packets came; each is
    // held back until the data that came before it is queued.
    std::deque<ChannelRead> after_data_;
    std::size_t buffered_[2] = {0, 0}; // bytes of each stream waiting in libssh
    // Set by the server's close callback, so fill() can tell it from a local or failed close and
    // adds no second ChannelClose.
    bool close_seen_ = false;
    // Set once end_stream ran; fill() does nothing afterwards.
    bool stream_done_ = false;
    // Set by close_now and release; from then on fill() ends the stream and flush() fails every
    // write.
    bool closing_ = false;

    struct Write {
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
        bool eof = false;
        Completion done;
    };
    std::deque<Write> writes_;

    // True with no session yet, libssh no longer connected or in a closed status, or the
    // connection no longer alive.
    bool transport_gone() const {
        return !session_ || !ssh_is_connected(session_) ||
               (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !connection_->alive();
    }

    void start(SshReactor& reactor, const std::shared_ptr<ChannelCore>& self) {
        // Each callback may run inside another channel's libssh call, after
        // this core's tend: the reactor looks again before it sleeps.
        callbacks_.userdata = this;
        callbacks_.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t len, int is_stderr,
                                              void* core) -> int {
            static_cast<ChannelCore*>(core)->buffered_[is_stderr ? 1 : 0] = len; // all that waits in libssh
            SshReactor::note_pending();
            return 0; // left in libssh's buffer for fill() to read
        };
        callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* core) {
            static_cast<ChannelCore*>(core)->after_data_.push_back(ChannelEof{});
            SshReactor::note_pending();
        };
        callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* core) {
            auto* self = static_cast<ChannelCore*>(core);
            // Lets fill() skip its own ChannelClose for a channel the server closed.
            self->close_seen_ = true;
            self->after_data_.push_back(ChannelClose{});
            SshReactor::note_pending();
        };
        callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* core) {
            static_cast<ChannelCore*>(core)->after_data_.push_back(ChannelExitStatus{static_cast<std::uint32_t>(status)});
            SshReactor::note_pending();
        };
        callbacks_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int, const char*,
                                                     const char*, void* core) {
            // A missing signal name is queued as an empty text.
            static_cast<ChannelCore*>(core)->after_data_.push_back(ChannelExitSignal{signal ? signal : ""});
            SshReactor::note_pending();
        };
        ssh_callbacks_init(&callbacks_);
        ssh_set_channel_callbacks(channel_.get(), &callbacks_);
        // What came before the callbacks: the only polls the core makes itself.
        for (int is_stderr : {0, 1}) {
            int ready = ssh_channel_poll(channel_.get(), is_stderr);
            if (ready > 0) buffered_[is_stderr] = static_cast<std::size_t>(ready);
        }
        std::weak_ptr<ChannelCore> weak = self;
        // Held weakly, so the reactor's watch does not keep the core alive; it answers true once
        // the core or its channel is gone.
        reactor.add_watch([weak] {
            auto core = weak.lock();
            return !core || core->tend();
        });
    }

    // After every poll: writes as far as the window allows, reads as far as the queue allows.
    bool tend() {
        if (!channel_) return true;
        flush();
        fill();
        return false;
    }

    void fill() {
        // After end_stream nothing more is queued.
        if (stream_done_) return;
        // A closing or dropped channel ends the stream at once, with nothing more read.
        if (closing_ || !channel_) return end_stream();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // Checked before each pass, so the queue can pass the limit by at most one pass,
                // up to read_chunk from each stream.
                paused_ = queued_bytes_ >= limit_;
                if (paused_) return; // libssh keeps the rest; its window closes behind it
            }
            bool got = false;
            for (int is_stderr : {0, 1}) {
                auto& waiting = buffered_[is_stderr];
                if (waiting == 0) continue;
                ChannelData data;
                data.extended = is_stderr != 0;
                // A stream with more than read_chunk waiting is read over several passes.
                data.bytes.resize(std::min(waiting, read_chunk));
                int n = read_counted(channel_.get(), data.bytes.data(), data.bytes.size(), waiting, is_stderr);
                // A read that gives nothing queues nothing.
                if (n <= 0) continue;
                data.bytes.resize(static_cast<std::size_t>(n));
                push(std::move(data));
                got = true;
            }
            // A read that found its count stale may have polled, and taken in
            // more of either stream: stop only once nothing is counted.
            if (!got && buffered_[0] == 0 && buffered_[1] == 0) break;
        }
        // Past the data: the transport's end comes before the channel's own
        // close, because libssh reports every channel closed once the transport is gone.
        if (transport_gone()) return end_stream();
        // Events go in arrival order, and a ChannelClose ends the stream: anything behind it is
        // not delivered.
        while (!after_data_.empty()) {
            bool closed = std::holds_alternative<ChannelClose>(after_data_.front());
            push(std::move(after_data_.front()));
            after_data_.pop_front();
            if (closed) return end_stream();
        }
        // Closed without the server's close (a failed open, a local close).
        if (!close_seen_ && ssh_channel_is_closed(channel_.get())) {
            push(ChannelClose{});
            end_stream();
        }
    }

    void flush() {
        while (!writes_.empty()) {
            auto& w = writes_.front();
            // Checked for each write: once closing, this and all queued writes fail with the
            // closed text.
            if (!channel_ || closing_) return fail_writes(std::make_exception_ptr(Error(std::string(closed_text))));
            // A gone transport fails them all with libssh's last error.
            if (transport_gone()) return fail_writes(std::make_exception_ptr(Error(ssh_get_error(session_))));
            if (w.eof) {
                // An end-of-file write completes whatever the send answered.
                ssh_channel_send_eof(channel_.get());
            } else {
                while (w.sent < w.bytes.size()) {
                    int n = ssh_channel_write(channel_.get(), w.bytes.data() + w.sent,
                                              static_cast<std::uint32_t>(w.bytes.size() - w.sent));
                    if (n == SSH_ERROR) {
                        // The failed write gets libssh's error and every write behind it the
                        // closed text.
                        complete(w.done, std::make_exception_ptr(Error(ssh_get_error(session_))));
                        writes_.pop_front();
                        return fail_writes(std::make_exception_ptr(Error(std::string(closed_text))));
                    }
                    // The window is shut: its adjustment arrives as a packet and wakes the poll.
                    if (n <= 0) return;
                    // A partly sent write stays at the front, with sent marking where the next
                    // flush goes on; it completes only once all its bytes are in libssh.
                    w.sent += static_cast<std::size_t>(n);
                }
            }
            complete(w.done);
            writes_.pop_front();
        }
    }

    void fail_writes(std::exception_ptr error) {
        for (auto& w : writes_) complete(w.done, error);
        writes_.clear();
    }

    // Sends the close only while the transport and channel are still up; then, with closing_ set,
    // flush() fails the queued writes and fill() ends the stream.
    void close_now(bool eof_first) {
        closing_ = true;
        if (channel_ && !transport_gone() && !ssh_channel_is_closed(channel_.get())) {
            if (eof_first) ssh_channel_send_eof(channel_.get()); // a failure does not stop the close
            ssh_channel_close(channel_.get());
        }
        flush();
        fill();
    }

    // Runs on the reactor when the Channel goes: queued writes fail, the libssh channel is freed
    // and the reader sees the end.
    void release() override {
        closing_ = true;
        flush();
        drop_channel();
        end_stream();
    }

    // libssh keeps a channel that is freed before the server closed it until
    // the server's close comes, and calls its callbacks for what comes before
    // then: they must not reach this core once it is gone.
    void drop_channel() {
        if (!channel_) return;
        ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
        channel_.reset();
    }

    ~ChannelCore() override { drop_channel(); }

    // Queue side, shared with the awaiting task.
    void push(ChannelRead message) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            bool was_empty = queue_.empty();
            // A reader waits on an empty queue, or on one below its gathering
            // mark; one that is still taking finds the message itself.
            wake = was_empty || queued_bytes_ < wake_above_;
            bool merged = false;
            if (auto* data = std::get_if<ChannelData>(&message)) {
                std::size_t before = queued_bytes_;
                queued_bytes_ += data->bytes.size();
                // For data, only crossing the mark wakes: with wake_above_ 4096 and 1000 bytes
                // queued, 2000 more wake no one and 3500 more do.
                wake = before < wake_above_ && queued_bytes_ >= wake_above_;
                SshReactor::note_delivery(wake);
                // The reader has not taken the last piece yet: it gets one
                // larger piece instead of another wake-up.
                auto* last = was_empty ? nullptr : std::get_if<ChannelData>(&queue_.back());
                // Only data of the same stream merges, and only up to read_chunk, so no piece a
                // reader takes is larger.
                if (last && last->extended == data->extended && last->bytes.size() + data->bytes.size() <= read_chunk) {
                    last->bytes.insert(last->bytes.end(), data->bytes.begin(), data->bytes.end());
                    merged = true;
                }
            }
            if (!merged) queue_.push_back(std::move(message));
        }
        // Woken outside the lock, since wake_reader takes the lock again.
        if (wake) wake_reader();
    }

    void end_stream() {
        // stream_done_ is the reactor side's flag, finished_ the queue side's copy under the lock.
        stream_done_ = true;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_reader();
    }

    void wake_reader() {
        doorbell_.ring();
        // Copied under the lock and called outside it, so on_arrival can replace the listener
        // meanwhile and the call may take the lock itself.
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) (*listener)();
    }

    enum class Take { message, wait, ended };
    // Takes the next message; `resume` is set when the reactor should read again.
    Take take(std::optional<ChannelRead>& out, bool& resume) {
        std::lock_guard lock(mutex_);
        // A local close ends reading at once, even with messages still queued.
        if (closed_locally_) return Take::ended;
        // An empty queue ends reading only after the stream finished; until then the reader waits.
        if (queue_.empty()) return finished_ ? Take::ended : Take::wait;
        out = std::move(queue_.front());
        queue_.pop_front();
        if (auto* data = std::get_if<ChannelData>(&*out)) queued_bytes_ -= data->bytes.size();
        // Half empty before reading resumes: fewer, larger turns of the reactor.
        if (paused_ && queued_bytes_ <= limit_ / 2) {
            paused_ = false;
            resume = true;
        }
        return Take::message;
    }

    // Queue side only; the close on the reactor is sent separately.
    void close_locally() {
        {
            std::lock_guard lock(mutex_);
            closed_locally_ = true;
        }
        wake_reader();
    }

    std::mutex mutex_;
    std::deque<ChannelRead> queue_;
    std::size_t queued_bytes_ = 0;
    const std::size_t limit_;
    std::size_t wake_above_ = 1; // queued data bytes that wake a waiting reader
    bool paused_ = false;
    bool finished_ = false;
    bool closed_locally_ = false;
    Doorbell doorbell_; // the queue changed
    std::shared_ptr<const std::function<void()>> listener_;  // told too, for a reader waiting elsewhere
};

Channel::Channel(std::shared_ptr<SshConnection> connection, std::shared_ptr<ChannelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

Channel::~Channel() {
    // The posted task holds both shared pointers, so the core and the connection stay until
    // release() has run on the reactor.
    connection_->reactor().post([connection = connection_, core = core_] { core->release(); });
}

asio::awaitable<std::shared_ptr<Channel>> Channel::open_session(std::shared_ptr<SshConnection> connection,
                                                                std::chrono::milliseconds limit, ChannelOptions options) {
    return open(std::move(connection), std::nullopt, limit, options);
}

asio::awaitable<std::shared_ptr<Channel>> Channel::open_direct_tcpip(std::shared_ptr<SshConnection> connection,
                                                                     std::string host, std::uint16_t port,
                                                                     std::chrono::milliseconds limit,
                                                                     ChannelOptions options) {
    return open(std::move(connection), std::make_pair(std::move(host), port), limit, options);
}

asio::awaitable<std::shared_ptr<Channel>> Channel::open(std::shared_ptr<SshConnection> connection,
                                                        std::optional<std::pair<std::string, std::uint16_t>> forward,
                                                        std::chrono::milliseconds limit, ChannelOptions options) {
    auto ex = co_await asio::this_coro::executor;
    // A queue limit of 0 is taken as 1.
    auto core = std::make_shared<ChannelCore>(ex, std::max<std::size_t>(options.queue_bytes, 1), connection.get());
    // Made before the open, so a failed or abandoned open still frees its channel on the reactor.
    std::shared_ptr<Channel> channel(new Channel(connection, core));
    auto deadline = Clock::now() + limit;
    SshConnection* route = connection.get();
    // Runs on the reactor and runs again while it answers nullopt: the first run makes the channel
    // and hands it to the route, later runs only retry the open.
    std::function<std::optional<bool>()> step = [core, route, forward, deadline]() -> std::optional<bool> {
        if (!core->channel_) {
            if (core->closing_ || !route->alive()) throw Error(std::string(closed_text));
            core->session_ = route->session();
            core->channel_.reset(ssh_channel_new(core->session_));
            if (!core->channel_) throw Error(ssh_get_error(core->session_));
            route->adopt(core);
        }
        int rc = forward ? ssh_channel_open_forward(core->channel_.get(), forward->first.c_str(), forward->second,
                                                    "127.0.0.1", 0)
                         : ssh_channel_open_session(core->channel_.get());
        if (rc == SSH_AGAIN) {
            // The deadline counts from the call, so all retries share one limit.
            if (Clock::now() >= deadline) throw ChannelTimeout("Opening the channel timed out");
            return std::nullopt;
        }
        if (rc != SSH_OK) throw Error(ssh_get_error(core->session_));
        // Callbacks and the watch start only once the open succeeded.
        core->start(route->reactor(), core);
        return true;
    };
    auto out = co_await connection->reactor().run<bool>(step);
    // Rethrows what the step threw, such as ChannelTimeout.
    out.take();
    co_return channel;
}

asio::awaitable<RequestOutcome> Channel::request(ChannelRequest request, std::chrono::milliseconds limit) {
    auto core = core_;
    auto deadline = Clock::now() + limit;
    // The step's own copy: false only on its first run, so only a call that failed right away
    // answers not_sent.
    bool sent = false;
    std::function<std::optional<RequestOutcome>()> step = [core, request, deadline,
                                                          sent]() mutable -> std::optional<RequestOutcome> {
        ssh_channel ch = core->channel_.get();
        if (!ch || core->closing_) return RequestOutcome{RequestReply::channel_closed, {}};
        int rc = std::visit(
            [ch](const auto& r) -> int {
                using R = std::decay_t<decltype(r)>;
                // Zero sizes are raised to 1.
                if constexpr (std::is_same_v<R, PtyRequest>)
                    return ssh_channel_request_pty_size(ch, r.term.c_str(), static_cast<int>(std::max(r.cols, 1u)),
                                                        static_cast<int>(std::max(r.rows, 1u)));
                else if constexpr (std::is_same_v<R, ShellRequest>)
                    return ssh_channel_request_shell(ch);
                else if constexpr (std::is_same_v<R, ExecRequest>)
                    return ssh_channel_request_exec(ch, r.command.c_str());
                else
                    return ssh_channel_request_subsystem(ch, r.name.c_str());
            },
            request);
        bool first = !sent;
        sent = true;
        if (rc == SSH_OK) return RequestOutcome{RequestReply::accepted, {}};
        bool ended = ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch);
        if (rc == SSH_AGAIN) {
            if (ended) return RequestOutcome{RequestReply::channel_closed, {}};
            if (Clock::now() >= deadline) return RequestOutcome{RequestReply::timed_out, {}};
            return std::nullopt;
        }
        // A quick server's answer can come within the call that sent the request.
        if (ssh_get_error_code(core->session_) == SSH_REQUEST_DENIED) return RequestOutcome{RequestReply::denied, {}};
        if (ended) return RequestOutcome{RequestReply::channel_closed, {}};
        // A failure on the first try with no denial means the request never left; a later one
        // means the channel ended without an answer.
        if (first) return RequestOutcome{RequestReply::not_sent, ssh_get_error(core->session_)};
        return RequestOutcome{RequestReply::no_reply, {}};
    };
    auto out = co_await connection_->reactor().run<RequestOutcome>(step);
    co_return out.take();
}

namespace {

// Turns each reply but accepted into an Error naming `what`; only a timeout throws ChannelTimeout.
void throw_unless_accepted(const RequestOutcome& outcome, std::string_view what) {
    switch (outcome.reply) {
    case RequestReply::accepted:
        return;
    case RequestReply::not_sent:
        throw Error(outcome.library_error).wrap(format("Failed to request {}", what));
    case RequestReply::denied:
        throw Error(format("Remote server rejected {} request", what));
    case RequestReply::channel_closed:
        throw Error(format("Channel closed during {}", what));
    case RequestReply::no_reply:
        throw Error(format("Channel ended before {} acknowledgement", what));
    case RequestReply::timed_out:
        throw ChannelTimeout(format("Timed out waiting for {} acknowledgement", what));
    }
}

} // namespace

asio::awaitable<void> Channel::request_exec(std::string command, std::chrono::milliseconds limit) {
    ChannelRequest exec = ExecRequest{std::move(command)};
    auto outcome = co_await request(std::move(exec), limit);
    throw_unless_accepted(outcome, "exec");
}

asio::awaitable<void> Channel::request_subsystem(std::string name, std::chrono::milliseconds limit) {
    // Copied first, since the name is moved into the request.
    auto what = name;
    ChannelRequest subsystem = SubsystemRequest{std::move(name)};
    auto outcome = co_await request(std::move(subsystem), limit);
    throw_unless_accepted(outcome, what);
}

asio::awaitable<void> Channel::request_pty_shell(PtyRequest pty, std::chrono::milliseconds limit) {
    ChannelRequest first = std::move(pty);
    auto outcome = co_await request(std::move(first), limit);
    // The shell is requested only after the PTY was accepted.
    throw_unless_accepted(outcome, "PTY");
    ChannelRequest shell = ShellRequest{};
    auto started = co_await request(std::move(shell), limit);
    throw_unless_accepted(started, "shell");
}

asio::awaitable<void> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
    auto core = core_;
    // Errors are ignored; a size change that does not arrive leaves the channel running.
    try {
        std::function<void()> change = [core, cols, rows] {
            if (core->channel_ && !core->closing_ && !core->transport_gone())
                ssh_channel_change_pty_size(core->channel_.get(), static_cast<int>(cols), static_cast<int>(rows));
        };
        co_await on_reactor(connection_->reactor(), change);
    } catch (const std::exception&) {
    }
}

std::optional<ChannelRead> Channel::try_read(bool* ended) {
    std::optional<ChannelRead> message;
    bool resume = false;
    auto taken = core_->take(message, resume);
    // An empty task is enough to wake the reactor, and its next tend reads again now that paused_
    // is clear.
    if (resume) connection_->reactor().post([] {}); // the wake alone lets the reactor read again
    if (ended) *ended = taken == ChannelCore::Take::ended;
    return message;
}

void Channel::on_arrival(std::function<void()> wake) {
    auto listener = std::make_shared<const std::function<void()>>(std::move(wake));
    std::lock_guard lock(core_->mutex_);
    core_->listener_ = std::move(listener);
}

void Channel::wake_above(std::size_t bytes) {
    std::lock_guard lock(core_->mutex_);
    // Zero becomes 1, so any data into an empty queue still wakes the reader.
    core_->wake_above_ = std::max<std::size_t>(bytes, 1);
}

asio::awaitable<std::optional<ChannelRead>> Channel::read() {
    for (;;) {
        std::optional<ChannelRead> message;
        bool resume = false;
        auto taken = core_->take(message, resume);
        if (resume) connection_->reactor().post([] {});
        if (taken == ChannelCore::Take::message) co_return message;
        if (taken == ChannelCore::Take::ended) co_return std::nullopt;
        // No deadline: push, end_stream and close_locally ring the doorbell.
        co_await core_->doorbell_.wait_until(Clock::time_point::max());
    }
}

asio::awaitable<void> Channel::write(std::vector<std::uint8_t> bytes) {
    auto core = core_;
    // On the reactor, the write joins the queue behind earlier ones and goes out as far as the
    // window allows.
    auto queue = [core, bytes = std::move(bytes)](Completion done) mutable {
        core->writes_.push_back(ChannelCore::Write{std::move(bytes), 0, false, std::move(done)});
        core->flush();
    };
    // An abandoned write leaves the stream cut at an unknown byte: close it.
    struct CancelCloses {
        std::shared_ptr<SshConnection> connection;
        std::shared_ptr<ChannelCore> core;
        bool completed = false;
        // Runs when the coroutine is destroyed while still waiting: the reader sees the end at
        // once and the channel closes on the reactor.
        ~CancelCloses() {
            if (completed) return;
            core->close_locally();
            connection->reactor().post([core = core] { core->close_now(false); });
        }
    } guard{connection_, core_};
    auto writing = run_on<Done>(connection_->reactor(), std::move(queue), channel_closed);
    Outcome<Done> written;
    try {
        written = co_await std::move(writing);
    } catch (...) {
        guard.completed = true; // a cancelled wait: the write still goes out whole
        throw;
    }
    guard.completed = true;
    // Rethrows the reactor's error, such as the closed text or libssh's error.
    written.take();
}

asio::awaitable<void> Channel::send_eof() {
    auto core = core_;
    auto queue = [core](Completion done) {
        core->writes_.push_back(ChannelCore::Write{{}, 0, true, std::move(done)});
        core->flush();
    };
    // No guard here: an abandoned end-of-file leaves the channel open.
    auto sending = run_on<Done>(connection_->reactor(), std::move(queue), channel_closed);
    auto sent = co_await std::move(sending);
    sent.take();
}

asio::awaitable<void> Channel::close(bool eof_first) {
    // Reads end at once, before the reactor step runs; failing to reach the reactor is ignored.
    core_->close_locally();
    auto core = core_;
    try {
        std::function<void()> close_it = [core, eof_first] { core->close_now(eof_first); };
        co_await on_reactor(connection_->reactor(), close_it);
    } catch (const std::exception&) {
    }
}

// Reports the connection's state, not this channel's.
bool Channel::transport_closed() const { return !connection_->alive(); }

} // namespace brackwen::ssh
