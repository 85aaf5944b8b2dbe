#include "ssh/ssh_reactor.hpp"

#include "core/text.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <utility>

namespace brackwen::ssh {
namespace {

// Set by libssh callbacks on this reactor thread; read once per round.
thread_local bool pending_on_this_thread = false;
// Set when a socket of the ready set turned ready. Posted work does not end
// a round early: a busy transfer posts all the time, and sixteen short reads
// delay it by microseconds.
thread_local bool attention_on_this_thread = false;

// The ready set reported something: sockets that turned ready end the
// round so their owners are tended; the wake-up alone does not.
int on_ready_set(socket_t, int, void* set) {
    if (static_cast<ReadySet*>(set)->collect()) attention_on_this_thread = true;
    return 0;
}

// What this round handed to channel readers (note_delivery).
thread_local bool delivered_to_waiting = false;
thread_local bool delivered_behind = false;

// A stream that trickles in (a remote terminal's output comes a couple of KiB
// per packet) to readers that are not waiting for it yet: the SSH sockets
// rest this long, so the next read takes several packets at once instead of
// one wake-up and read each. Everything else the route watches (posted
// work, forwarded sockets) still ends the rest at once.
constexpr int gather_ms = 1;

// libssh reads at most 4 KiB of a session's socket per poll; tending every
// channel after each of them made many parallel streams slow.
constexpr int polls_per_round = 16;

void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

// Route threads that have been told to stop, joined one by one on the
// reaper's own thread. Never destroyed: a static's destructor could run
// while a route thread still ends.
struct Reaper {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t unjoined = 0; // started and not yet joined
    std::deque<std::thread> stopping;
    std::thread thread;
    std::uint64_t generation = 0; // a reaper of an older one ends once idle

    void run(std::uint64_t mine) {
        pthread_setname_np(pthread_self(), "ssh-reaper");
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return generation != mine || !stopping.empty(); });
            if (stopping.empty()) return;
            std::thread next = std::move(stopping.front());
            stopping.pop_front();
            lock.unlock();
            next.join();
            lock.lock();
            --unjoined;
            changed.notify_all();
        }
    }
};

Reaper& reaper() {
    static auto* r = new Reaper();
    return *r;
}

void started_thread() {
    std::lock_guard lock(reaper().mutex);
    ++reaper().unjoined;
}

void retire(std::thread thread) {
    auto& r = reaper();
    std::lock_guard lock(r.mutex);
    r.stopping.push_back(std::move(thread));
    if (!r.thread.joinable()) r.thread = std::thread([&r, g = r.generation] { r.run(g); });
    r.changed.notify_all();
}

} // namespace

bool SshReactor::join_all(std::chrono::milliseconds limit) {
    auto& r = reaper();
    std::thread done;
    {
        std::unique_lock lock(r.mutex);
        if (!r.changed.wait_for(lock, limit, [&] { return r.unjoined == 0; })) return false;
        ++r.generation;
        r.changed.notify_all();
        done = std::move(r.thread);
    }
    if (done.joinable()) done.join();
    return true;
}

std::size_t SshReactor::unjoined_threads() {
    std::lock_guard lock(reaper().mutex);
    return reaper().unjoined;
}

ReadySet::ReadySet()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN; // level: it stays reported until drained
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
}

void ReadySet::watch(int fd, Ready* ready) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = ready;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void ReadySet::unwatch(int fd) { ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

bool ReadySet::collect() {
    bool turned = false;
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_fd_.get(), events, 64, 0);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            auto* ready = static_cast<Ready*>(events[i].data.ptr);
            if (!ready) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_fd_.get(), &count, sizeof count);
                continue;
            }
            auto bits = events[i].events;
            if (bits & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready->hangup = ready->in = ready->out = true;
            if (bits & EPOLLIN) ready->in = true;
            if (bits & EPOLLOUT) ready->out = true;
            turned = true;
        }
        if (n < 64) return turned;
    }
}

void ReadySet::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_.get(), &one, sizeof one);
}

SshReactor::State::~State() {
    ssh_event_remove_fd(event.get(), ready->fd());
}

void SshReactor::State::wake() { ready->wake(); }

SshReactor::SshReactor() : state_(std::make_shared<State>()) {
    init_libssh();
    state_->event.reset(ssh_event_new());
    ssh_event_add_fd(state_->event.get(), state_->ready->fd(), POLLIN, on_ready_set, state_->ready.get());
    event_ = state_->event.get();
    started_thread();
    thread_ = std::thread([s = state_] { loop(s); });
}

SshReactor::~SshReactor() {
    state_->stopping = true;
    state_->wake();
    retire(std::move(thread_));
}

void SshReactor::post(std::function<void()> fn) {
    // Once `fn` is queued it may run and release this reactor (its last
    // owner was a step): only the shared state is touched after that.
    auto s = state_;
    {
        std::lock_guard lock(s->mutex);
        s->queue.push_back(std::move(fn));
    }
    s->wake();
}

void SshReactor::note_pending() { pending_on_this_thread = true; }

void SshReactor::note_delivery(bool someone_waits) {
    if (someone_waits)
        delivered_to_waiting = true;
    else
        delivered_behind = true;
}



void SshReactor::add_step(std::function<bool()> step) { state_->steps.push_back(std::move(step)); }

void SshReactor::add_watch(std::function<bool()> watch) { state_->watches.push_back(std::move(watch)); }

void SshReactor::set_teardown(std::function<void()> fn) { state_->teardown = std::move(fn); }

void SshReactor::set_describe(std::function<std::string()> fn) { state_->describe = std::move(fn); }

void SshReactor::StallNote::waiting(const State& state) {
    if (told) return;
    if (!std::exchange(waited, true) && state.describe) before = state.describe();
    if (Clock::now() - since <= after) return;
    told = true;
    std::string now = state.describe ? state.describe() : std::string();
    // The wall clock, to line it up with the peer's own log.
    auto at = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    std::fprintf(stderr, "brackwen: %s: an SSH route step has made no progress for %lld s; now %swhen it began to wait %s\n",
                 at.c_str(), static_cast<long long>(after.count()), now.c_str(), before.c_str());
}

std::exception_ptr SshReactor::closed_error() { return std::make_exception_ptr(Error("The SSH connection is closed")); }

void SshReactor::note_unheard_answer() {
    std::fprintf(stderr, "brackwen: an SSH route answered, but its waiter gave up before it heard the answer\n");
}

void SshReactor::loop(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "ssh-route"); // told apart in a debugger and in thread counts
    // Kept across rounds so a busy route does not allocate on every poll.
    std::vector<std::function<void()>> queued;
    std::vector<std::function<bool()>> running, watching;
    while (!s->stopping) {
        {
            std::lock_guard lock(s->mutex);
            queued.swap(s->queue);
        }
        for (auto& fn : queued) fn();
        queued.clear();
        // Steps may add steps while they run.
        running.swap(s->steps);
        for (auto& step : running)
            if (!step()) s->steps.push_back(std::move(step));
        running.clear();
        watching.swap(s->watches);
        for (auto& watch : watching)
            if (!watch()) s->watches.push_back(std::move(watch));
        watching.clear();
        // Any libssh call above may have polled the whole event itself and
        // drained the wake-up, or taken in packets for a channel tended
        // earlier this round: look before sleeping.
        bool pending = std::exchange(pending_on_this_thread, false);
        if (!pending) {
            std::lock_guard lock(s->mutex);
            pending = !s->queue.empty();
        }
        attention_on_this_thread = false;
        if (!pending) {
            // About to sleep: everything handed on since the last sleep went
            // behind data its reader has not taken.
            if (s->steps.empty() && delivered_behind && !delivered_to_waiting) {
                pollfd others{s->ready->fd(), POLLIN, 0};
                ::poll(&others, 1, gather_ms);
            }
            delivered_behind = delivered_to_waiting = false;
        }
        int rc = ssh_event_dopoll(s->event.get(), pending ? 0 : s->steps.empty() ? 200 : 5);
        // Take in more of what the servers sent while only their sockets are ready.
        for (int i = 1; rc == SSH_OK && i < polls_per_round && !attention_on_this_thread; ++i)
            rc = ssh_event_dopoll(s->event.get(), 0);
    }
    s->steps.clear();
    s->watches.clear();
    if (s->teardown) s->teardown();
    std::lock_guard lock(s->mutex);
    s->queue.clear();
}

asio::awaitable<void> on_reactor(SshReactor& reactor, const std::function<void()>& fn_ref) {
    auto fn = fn_ref;
    std::function<std::optional<bool>()> step = [fn]() -> std::optional<bool> {
        fn();
        return true;
    };
    auto out = co_await reactor.run<bool>(step);
    out.take();
}

} // namespace brackwen::ssh
