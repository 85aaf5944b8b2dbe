#include "platform/quit_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace brackwen::platform {
namespace {

constexpr int quit_signals[] = {SIGTERM, SIGHUP, SIGINT};

// Our own handler, not GLib's signal sources: GLib notes a signal and
// dispatches it later, so a second one caught before the first was
// dispatched was dropped with the sources the first one removed.
std::atomic<bool> quit_taken{false};
std::atomic<int> wake_fd{-1};

void set_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : quit_signals) ::sigaction(sig, &action, nullptr);
}

// Async-signal-safe: an atomic exchange, write(2), sigaction(2), raise(3).
void on_quit_signal(int sig) {
    int saved = errno;
    if (quit_taken.exchange(true)) {
        // The default action is taken as soon as this handler returns.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);
    } else if (int fd = wake_fd.load(); fd >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) std::abort();
    quit_taken = false;
    wake_fd = wake_fd_;
    wake_source_ = g_unix_fd_add(
        wake_fd_, G_IO_IN,
        [](int fd, GIOCondition, void* self) -> gboolean {
            static_cast<QuitSignals*>(self)->on_wake(fd);
            return G_SOURCE_REMOVE;
        },
        this);
    set_action(&on_quit_signal);
}

QuitSignals::~QuitSignals() {
    release();
    if (wake_source_ != 0) g_source_remove(wake_source_);
    wake_fd = -1;
    ::close(wake_fd_);
}

void QuitSignals::release() { set_action(SIG_DFL); }

void QuitSignals::on_wake(int fd) {
    std::uint64_t count = 0;
    ssize_t ignored = ::read(fd, &count, sizeof count);
    (void)ignored;
    wake_source_ = 0;
    quit_();
}

} // namespace brackwen::platform
