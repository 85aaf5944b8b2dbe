/*
 * Runs the accept loop behind each proxy and forward as a coroutine on its own strand, and stops
 * such loops from outside. The Listener owns the socket the next accept fills and counts its
 * running clients; the accept's completion, each client's end, the stop latch and the session's
 * end all ring one doorbell, and run() looks at them in a fixed order each turn. Once the loop
 * leaves, it closes the acceptor, fires the latch every client races, waits for the accept and all
 * clients to finish, removes the tool's entry, then drops the done sender that stop_tool_listener
 * and stop_all_tools wait on.
 */
#include "session/tool_listener.hpp"

#include "core/race.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <cerrno>
#include <vector>

namespace brackwen::session {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// How long to wait before accepting again after the process or the system ran out of file
// descriptors.
constexpr auto descriptors_retry = std::chrono::milliseconds(100);

// The loop's own state, touched only on its strand: accept and client
// completions are posted there and ring the loop's doorbell.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(const asio::any_io_executor& ex, ListenerParts parts)
        : io_(ex), strand_(asio::make_strand(ex)), parts_(std::move(parts)), pending_(ex),
          bell_(std::make_shared<Doorbell>(strand_)) {}

    asio::awaitable<void> run() {
        watch_signals();
        start_accept();
        // Set only after a descriptor shortage; while set, the bell's wait ends at this time, so
        // the accept restarts even if nothing rings.
        std::optional<Clock::time_point> retry_at;
        // Each turn looks at the sources in their fixed order: stop, the
        // session's end, finished clients (counted as their ends arrive), accept.
        for (;;) {
            // A stop or the session's end wins over an accept that completed in the same turn;
            // that socket is closed unserved by the cleanup below.
            if (parts_.stop->fired() || parts_.session_end.closed()) break;
            if (retry_at && Clock::now() >= *retry_at) {
                retry_at.reset();
                start_accept();
            }
            if (accepted_) {
                auto ec = *accepted_;
                accepted_.reset();
                if (!ec) {
                    // The accepted socket moves to a client task and a fresh socket takes its
                    // place before the next accept writes into pending_.
                    take(std::exchange(pending_, tcp::socket(io_)));
                    start_accept();
                } else if (ec.value() == EMFILE || ec.value() == ENFILE) {
                    // Out of descriptors for now: clients ending free some.
                    retry_at = Clock::now() + descriptors_retry;
                } else {
                    // Any other accept error ends the listener as a stop would.
                    break;
                }
                // Goes round without waiting, so the stop checks run again before the next wait.
                continue;
            }
            // With no retry due, waits a day at most; a ring from any source ends the wait sooner.
            co_await bell_->wait_until(retry_at.value_or(Clock::now() + std::chrono::hours(24)));
        }

        // Dropping both watches first detaches the listener from the stop latch and the session's
        // signal before the waits below.
        stop_watch_.reset();
        session_watch_.reset();
        asio::error_code ignored;
        // Closing the acceptor makes an outstanding async_accept complete with an error, which
        // clears accepting_ and rings the bell.
        parts_.acceptor.close(ignored);
        // Every client task races this latch, so firing it ends each one; each end then lowers
        // running_ on the strand.
        aborting_->fire();
        while (running_ > 0 || accepting_) co_await bell_->wait_until(Clock::now() + std::chrono::hours(24));
        pending_.close(ignored); // accepted in the stop's turn: never served
        // Runs before done is released, so a caller that sees the listener end no longer finds its
        // entry in the table.
        parts_.remove_entry();
        auto done = std::move(parts_.done); // releases a waiting stop
    }

    // The coroutine holds its own shared pointer, so the listener lives until run() returns,
    // whatever else lets it go.
    void start() { asio::co_spawn(strand_, run_holding(shared_from_this()), asio::detached); }

private:
    static asio::awaitable<void> run_holding(std::shared_ptr<Listener> self) { co_await self->run(); }

    void watch_signals() {
        // Held weakly, so a ring that arrives after the listener is gone does nothing.
        std::weak_ptr<Doorbell> bell = bell_;
        auto ring = [bell] {
            if (auto b = bell.lock()) b->ring();
        };
        // When watch answers no id, no watch is kept; the loop still sees the stop through fired()
        // at its next turn.
        if (auto id = parts_.stop->watch(ring)) stop_watch_ = LatchWatch(parts_.stop, id);
        // The session outlives many of its tools: the watch on its end is
        // taken back when this listener ends, so nothing stays on its signal.
        session_watch_ = parts_.session_end.watch_closed(ring);
    }

    void start_accept() {
        accepting_ = true;
        // Bound to the strand, so the completion touches the loop's fields only where run() does;
        // its captured pointer keeps the listener alive until it runs.
        parts_.acceptor.async_accept(pending_, asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec) {
                                         self->accepting_ = false;
                                         self->accepted_ = ec;
                                         self->bell_->ring();
                                     }));
    }

    void take(tcp::socket socket) {
        // At max_clients running, a new connection is closed unread rather than queued.
        if (running_ >= parts_.max_clients) {
            asio::error_code ignored;
            socket.close(ignored); // the 17th: closed unread
            return;
        }
        ++running_;
        auto work = capture_void(parts_.client(std::move(socket)));
        // The client's work races the aborting latch's wait, so the task ends with whichever
        // finishes first.
        auto client = first_of(std::move(work), aborting_->wait());
        // Clients run on the plain executor, not the strand; each end, whatever exception it
        // carried, is posted back to the strand before running_ changes.
        asio::co_spawn(io_, std::move(client), [self = shared_from_this()](std::exception_ptr, auto...) {
            asio::post(self->strand_, [self] {
                --self->running_;
                self->bell_->ring();
            });
        });
    }

    asio::any_io_executor io_;
    asio::strand<asio::any_io_executor> strand_;
    ListenerParts parts_;
    tcp::socket pending_; // accepted into a socket the loop owns
    std::shared_ptr<Doorbell> bell_;
    std::shared_ptr<Latch> aborting_ = std::make_shared<Latch>();
    LatchWatch stop_watch_;
    LatchWatch session_watch_;
    // Set by the accept's completion and cleared by run(); empty while no result waits.
    std::optional<asio::error_code> accepted_;
    // True while an async_accept is outstanding; the shutdown waits for it to clear.
    bool accepting_ = false;
    // Client tasks started and not yet ended.
    std::size_t running_ = 0;
};

} // namespace

// Stops at the first failing step; reuse_address is set before bind, so a port still in TIME_WAIT
// from an earlier listener can be bound again.
BoundPort bind_loopback(const asio::any_io_executor& ex, std::uint16_t port, std::string_view bind_failed) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    asio::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error(std::string(bind_failed) + ec.message());
    // Read back because a request for port 0 gets a port the system chose.
    auto bound = acceptor.local_endpoint(ec);
    if (ec) throw Error(ec.message());
    return BoundPort{std::move(acceptor), bound.port()};
}

void spawn_tool_listener(const asio::any_io_executor& ex, ListenerParts parts) {
    auto listener = std::make_shared<Listener>(ex, std::move(parts));
    listener->start();
}

bool stop_all_tools(SessionToolsState& tools, std::chrono::milliseconds limit) {
    std::vector<AliveReceiver> closing;
    // Every stop is fired under its table's lock before any waiting, so all listeners close
    // together within the one limit.
    auto stop = [&closing](std::mutex& mutex, const auto& table) {
        std::lock_guard lock(mutex);
        for (const auto& [id, entry] : table) {
            entry->stop_signal->fire();
            closing.push_back(entry->listener_done);
        }
    };
    stop(tools.proxies_mutex, tools.proxies);
    stop(tools.forwards_mutex, tools.forwards);
    // The locks are released by now, so each listener's remove_entry, which takes the same table
    // lock, can run during the wait.
    return wait_closed_until(closing, Clock::now() + limit);
}

asio::awaitable<bool> stop_tool_listener(const SessionToolEntry& entry, std::chrono::milliseconds limit) {
    entry.stop_signal->fire();
    AliveReceiver done = entry.listener_done;
    // An already closed receiver answers true without waiting.
    if (done.closed()) co_return true;
    auto closed = capture_void(done.wait_closed());
    auto waited = co_await within(std::move(closed), limit);
    // within answers an empty result when the limit passes first.
    co_return waited.has_value();
}

} // namespace brackwen::session
