#pragma once

// One thread per SSH route owns every libssh object of that route. Coroutines
// hand it steps (functions retried after every poll until they finish) and
// await their outcome; nothing else touches the route's libssh objects.

#include <asio.hpp>
#include <libssh/libssh.h>

#include "core/error.hpp"
#include "core/race.hpp"
#include "core/run_on.hpp"
#include "core/unique_fd.hpp"
#include "ssh/handles.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brackwen::ssh {

// Sockets of a route that are not libssh's own (tools' clients, a jump
// host's socket pair). They sit in one epoll set that libssh polls as a
// single descriptor: libssh polls every descriptor of the route for each
// 4 KiB it reads, and sixteen forwards made that poll the route's main cost.
// The set is edge-triggered and tells each socket's owner what turned ready,
// so an owner calls recv or send only on a socket that has something for it:
// a receive that finds nothing costs a system call per owner and poll. The
// reactor's wake-up sits in the same set, leaving libssh two descriptors.
class ReadySet {
public:
    // Readiness of one socket since its owner last found it drained. The
    // owner clears `in` or `out` right after a receive or send shows the
    // socket drained or full; the next edge sets it again.
    struct Ready {
        bool in = true;
        bool out = true;
        bool hangup = false; // the peer's end or an error was reported: read to the end
    };

    ReadySet();
    ReadySet(const ReadySet&) = delete;
    ReadySet& operator=(const ReadySet&) = delete;
    // Reactor thread only. `ready` must stay valid until unwatch(fd), which
    // must come before the descriptor is closed.
    void watch(int fd, Ready* ready);
    void unwatch(int fd);
    // Takes in what the set reports and drains the wake-up. True when a
    // watched socket turned ready. Reactor thread only.
    bool collect();
    // Makes the reactor's poll return. Any thread.
    void wake();
    int fd() const { return epoll_fd_.get(); }

private:
    UniqueFd epoll_fd_;
    UniqueFd wake_fd_;
};

class SshReactor {
public:
    SshReactor();
    // Stops the thread, which runs the teardown; the thread is joined by a
    // reaper, so a route thread stuck in a library call never holds up the
    // worker (or the route thread itself) that released the route.
    ~SshReactor();
    SshReactor(const SshReactor&) = delete;
    SshReactor& operator=(const SshReactor&) = delete;

    // Queues `fn` to run once on the reactor thread. Any thread.
    void post(std::function<void()> fn);
    // What a waiter hears of work the route dropped unfinished (it stopped first).
    static std::exception_ptr closed_error();

    // Adds a function run after every poll until it returns true. Reactor thread only.
    void add_step(std::function<bool()> step);

    // Like add_step, for long-lived watchers (keepalive, transport end) that
    // need no quick polling of their own.
    void add_watch(std::function<bool()> watch);

    // Runs before the thread exits (the route's close, last hop first).
    void set_teardown(std::function<void()> fn);
    // A line about the route's transport for a step that makes no progress. Reactor thread.
    void set_describe(std::function<std::string()> fn);

    // Waits until every route thread has ended and been joined, then joins
    // the reaper: false when one still runs after `limit`. For the end of
    // the program, once every route has been released.
    static bool join_all(std::chrono::milliseconds limit);
    // Route threads started and not yet joined.
    static std::size_t unjoined_threads();

    // Called on a reactor thread when libssh has taken in something a watch
    // or step may not have seen yet (data for a channel already tended this
    // round): the next poll does not sleep.
    static void note_pending();
    // Called on a reactor thread for each piece of a channel's data handed
    // on: `someone_waits` when its reader may be waiting for it, false when
    // it joins data the reader has not taken yet.
    static void note_delivery(bool someone_waits);

    ssh_event event() const { return event_; }
    const std::shared_ptr<ReadySet>& ready_set() const { return state_->ready; }
    bool on_reactor_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs `step` on the reactor after every poll until it yields a value or
    // throws. The awaiting task may be abandoned (a time limit): the step is
    // then dropped at its next turn. A `watch` waits for the route's own
    // traffic (channel reads) and so adds no quick polling.
    // Callers pass a named function (see core/race.hpp on g++ 12).
    template <class T>
    asio::awaitable<Outcome<T>> run(const std::function<std::optional<T>()>& step_function, bool watch = false) {
        auto step = step_function;
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        struct Abandon {
            std::shared_ptr<std::atomic<bool>> flag;
            std::shared_ptr<std::atomic<bool>> answered;
            bool taken = false;
            ~Abandon() {
                flag->store(true);
                // Given up on although the route had answered: its waiters' workers were held up.
                if (!taken && answered->load()) note_unheard_answer();
            }
        } guard{abandoned, answered};
        // The step holds the answer; one dropped unfinished (the route stopped) answers "closed".
        auto hand_over = [this, abandoned, answered, watch, step = std::move(step)](Answer<T> answer) mutable {
            // The state, not this object: a step may release the reactor.
            std::function<bool()> turn = [state = state_, answer = std::move(answer), abandoned, answered,
                                          step = std::move(step), stall = StallNote{.told = watch}]() mutable -> bool {
                if (abandoned->load()) return true;
                std::exception_ptr failure;
                try {
                    auto value = step();
                    if (!value) {
                        stall.waiting(*state);
                        return false;
                    }
                    answered->store(true);
                    answer.value(std::move(*value));
                    return true;
                } catch (...) {
                    failure = std::current_exception();
                }
                // Answered once the catch has ended (see Answer::fail).
                answered->store(true);
                answer.fail(std::move(failure));
                return true;
            };
            if (watch)
                add_watch(std::move(turn));
            else
                add_step(std::move(turn));
        };
        auto answer = run_on<T>(*this, std::move(hand_over), closed_error);
        auto out = co_await std::move(answer);
        guard.taken = true;
        co_return out;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct State;
    // A step that makes no progress for a while writes one line to standard
    // error: the route when it began to wait and now. A watch waits on the
    // peer and is never told.
    struct StallNote {
        // Far beyond any step on a sound route, and well within every limit.
        static constexpr std::chrono::seconds after{5};
        Clock::time_point since = Clock::now();
        bool told = false;
        bool waited = false;
        std::string before;
        // After each turn that found the step unfinished. Reactor thread.
        void waiting(const State& state);
    };
    // One line to standard error, for an answer that came too late.
    static void note_unheard_answer();

    // Shared with the thread, so a route released from inside a step can
    // still finish its loop after the reactor object is gone.
    struct State {
        EventHandle event;
        std::shared_ptr<ReadySet> ready = std::make_shared<ReadySet>();
        std::mutex mutex;
        std::vector<std::function<void()>> queue;
        std::vector<std::function<bool()>> steps;
        std::vector<std::function<bool()>> watches;
        std::function<void()> teardown;
        std::function<std::string()> describe;
        std::atomic<bool> stopping{false};
        ~State();
        void wake();
    };
    static void loop(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    ssh_event event_ = nullptr;
    std::thread thread_;
};

// Runs `fn` once on the reactor and waits for it.
asio::awaitable<void> on_reactor(SshReactor& reactor, const std::function<void()>& fn);

} // namespace brackwen::ssh
