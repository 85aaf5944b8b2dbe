#include "session/local_pty.hpp"

#include "core/error.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace brackwen::session {
namespace {

constexpr const char* open_failed = "Failed to open local PTY";
constexpr const char* spawn_failed = "Failed to spawn local shell";

bool is_folder(const std::string& path) {
    struct stat st {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child needs, made before fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string shell;
    std::optional<std::string> folder;
};

void build_plan(ChildPlan& plan, const LocalPtySpec& spec) {
    plan.shell = spec.shell;
    plan.folder = spec.folder;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
        plan.env_text.emplace_back(entry);
    }
    plan.env_text.emplace_back("TERM=xterm-256color");
    plan.env_text.emplace_back("COLORTERM=truecolor");
    for (auto& s : plan.env_text) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    plan.argv.push_back(plan.shell.data());
    plan.argv.push_back(nullptr);
}

// Runs in the forked child, where only async-signal-safe calls may be made:
// the descriptors are closed by hand.
void close_from(int first, int last) {
#ifdef SYS_close_range
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    int end = std::min<long>(last, max < 0 ? 65536 : max - 1);
    for (int fd = first; fd <= end; ++fd) ::close(fd);
}

[[noreturn]] void child_fail(int report) {
    int code = errno;
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child.
[[noreturn]] void exec_child(const ChildPlan& plan, int slave, int report) {
    // Default dispositions and an empty mask: the program ignores SIGPIPE,
    // which `yes | head -1` would otherwise inherit.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // Keep both descriptors clear of 0..2 before those are replaced.
    if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (slave < 3) slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || slave < 0) ::_exit(127);
    if (::setsid() < 0) child_fail(report);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(slave, fd) < 0) child_fail(report);
    // Everything else goes; the report pipe is close-on-exec and stays until exec.
    close_from(3, report - 1);
    close_from(report + 1, INT_MAX);
    if (plan.folder && ::chdir(plan.folder->c_str()) != 0) {
        // Stay in the inherited folder.
    }
    ::execve(plan.shell.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(report);
}

} // namespace

std::uint16_t clamp_console_size(std::uint32_t value) {
    return static_cast<std::uint16_t>(std::clamp(value, min_console_size, max_console_size));
}

std::string choose_local_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/' && is_executable_file(shell)) return shell;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        found->pw_shell[0] == '/' && is_executable_file(found->pw_shell))
        return found->pw_shell;
    return "/bin/sh";
}

std::optional<std::string> choose_local_folder(const std::optional<std::string>& cwd) {
    if (cwd && is_folder(*cwd)) return cwd;
    if (const char* home = std::getenv("HOME"); home && is_folder(home)) return std::string(home);
    return std::nullopt;
}

SpawnedPty spawn_local_pty(const LocalPtySpec& spec) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw Error(open_failed);
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) throw Error(open_failed);
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) throw Error(open_failed);
    struct winsize size {};
    size.ws_col = clamp_console_size(spec.cols);
    size.ws_row = clamp_console_size(spec.rows);
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) throw Error(open_failed);
    struct termios modes {};
    if (::tcgetattr(slave.get(), &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(slave.get(), TCSANOW, &modes);
    }
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw Error(open_failed);

    ChildPlan plan;
    build_plan(plan, spec);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw Error(spawn_failed);
    UniqueFd report_read(pipe_fds[0]), report_write(pipe_fds[1]);

    // Blocked across the fork: until the child has put every disposition
    // back, a signal sent to it would run our handlers there (GLib's would
    // tell this process's loop of a quit signal).
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::fork();
    if (pid == 0) exec_child(plan, slave.get(), report_write.get());
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) throw Error(spawn_failed);

    report_write.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        // The child never reached the shell: reap it here, it is ours alone.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw Error(spawn_failed);
    }
    return SpawnedPty{master.release(), pid};
}

bool resize_local_pty(int master, std::uint32_t cols, std::uint32_t rows) {
    struct winsize size {};
    size.ws_col = clamp_console_size(cols);
    size.ws_row = clamp_console_size(rows);
    return ::ioctl(master, TIOCSWINSZ, &size) == 0;
}

} // namespace brackwen::session
