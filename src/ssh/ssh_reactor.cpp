#include "ssh/ssh_reactor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brackwen::ssh {
namespace {

int drain_wake(socket_t fd, int, void*) {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
    return 0;
}

void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

} // namespace

SshReactor::State::~State() {
    ssh_event_remove_fd(event, wake_fd);
    ssh_event_free(event);
    ::close(wake_fd);
}

void SshReactor::State::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
}

SshReactor::SshReactor() : state_(std::make_shared<State>()) {
    init_libssh();
    state_->event = ssh_event_new();
    state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ssh_event_add_fd(state_->event, state_->wake_fd, POLLIN, drain_wake, nullptr);
    event_ = state_->event;
    thread_ = std::thread([s = state_] { loop(s); });
}

SshReactor::~SshReactor() {
    state_->stopping = true;
    state_->wake();
    if (on_reactor_thread())
        thread_.detach();
    else
        thread_.join();
}

void SshReactor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(fn));
    }
    state_->wake();
}

void SshReactor::add_step(std::function<bool()> step) { state_->steps.push_back(std::move(step)); }

void SshReactor::add_watch(std::function<bool()> watch) { state_->watches.push_back(std::move(watch)); }

void SshReactor::set_teardown(std::function<void()> fn) { state_->teardown = std::move(fn); }

void SshReactor::loop(std::shared_ptr<State> s) {
    while (!s->stopping) {
        std::vector<std::function<void()>> queued;
        {
            std::lock_guard lock(s->mutex);
            queued.swap(s->queue);
        }
        for (auto& fn : queued) fn();
        // Steps may add steps while they run.
        std::vector<std::function<bool()>> running;
        running.swap(s->steps);
        for (auto& step : running)
            if (!step()) s->steps.push_back(std::move(step));
        std::vector<std::function<bool()>> watching;
        watching.swap(s->watches);
        for (auto& watch : watching)
            if (!watch()) s->watches.push_back(std::move(watch));
        ssh_event_dopoll(s->event, s->steps.empty() ? 200 : 5);
    }
    s->steps.clear();
    s->watches.clear();
    if (s->teardown) s->teardown();
    std::lock_guard lock(s->mutex);
    s->queue.clear();
}

} // namespace brackwen::ssh
