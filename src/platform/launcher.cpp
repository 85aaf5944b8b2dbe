#include "platform/launcher.hpp"

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "platform/runtime.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace brackwen::platform {
namespace {

// The pid, or -errno when the program could not be started.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The opener starts with every signal at its default and none blocked:
    // a disposition of ours (an ignored SIGPIPE, say) is not its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -rc;
}

// A descriptor that turns readable when `pid` ends; none on a kernel without pidfds.
UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits up to `limit` for the process behind `pidfd` to end, without reaping it.
bool ended_within(int pidfd, std::chrono::milliseconds limit, const std::string& program) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw Error(program + ": " + std::strerror(errno));
    }
}

// The opener's end, once it has ended: nothing when it succeeded.
void check_status(pid_t pid, const std::string& program) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0) throw Error(program + ": " + std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status))
        throw Error(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
    throw Error(program + " ended by signal " + std::to_string(WTERMSIG(status)));
}

// The event loop reaps an opener that still runs (a browser that stays in
// front, say) when it ends: no thread waits for it.
void reap_on_main_loop(pid_t pid, UniqueFd pidfd) {
    Runtime::post_main([pid, fd = pidfd.release()] {
        if (fd < 0) {
            // Without a pidfd, GLib's own child watch does it.
            g_child_watch_add(pid, +[](GPid, gint, gpointer) {}, nullptr);
            return;
        }
        g_unix_fd_add(
            fd, G_IO_IN,
            +[](gint ended, GIOCondition, gpointer data) -> gboolean {
                UniqueFd pidfd(ended); // closed once the child is reaped
                waitpid(static_cast<pid_t>(GPOINTER_TO_INT(data)), nullptr, WNOHANG);
                return G_SOURCE_REMOVE;
            },
            GINT_TO_POINTER(pid));
    });
}

} // namespace

void open_with_desktop(const std::string& target, std::chrono::milliseconds settle) {
    // A target that looks like an option would be read as one.
    std::string arg = !target.empty() && target[0] == '-' ? "./" + target : target;
    std::string program = "xdg-open";
    pid_t pid = spawn({"xdg-open", arg});
    if (pid == -ENOENT) {
        program = "gio";
        pid = spawn({"gio", "open", arg});
    }
    if (pid < 0) throw Error(program + ": " + std::strerror(-pid));

    // A kernel without pidfds (before 5.3) gives nothing to wait on: the
    // opener is then left to run as if it were still opening.
    UniqueFd pidfd = open_pidfd(pid);
    if (!pidfd || !ended_within(pidfd.get(), settle, program)) return reap_on_main_loop(pid, std::move(pidfd));
    check_status(pid, program);
}

} // namespace brackwen::platform
