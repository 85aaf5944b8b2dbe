/*
 * Runs child programs for tests. It spawns argv[0] with pipes on standard input, output and error,
 * using the parent's environment overlaid with extra variables. Input is written in steps, each of
 * which can wait for text on standard output. Both outputs are collected until they close, with
 * the time each stdout piece arrived, and then the exit code is taken. `wait_stopped` polls /proc
 * for a stopped process. The `run_ipc` variants choose the harness binary before delegating.
 */
#include "support/process.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Read to copy the parent's environment into the child's.
extern char** environ;

namespace brackwen::testing {

ProcessResult run_process_fed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::vector<Feed>& feeds) {
    // Every end is close-on-exec; the ends dup2'd onto 0, 1 and 2 lose that flag, so the child
    // inherits only those three.
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // The parent's variables come first and `env` overrides them; entries without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // These pointers point into `env_strings` and `argv_copy`, which must stay alive until
    // posix_spawn returns.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a path.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends, or its reads would never see end-of-file once the
    // child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
    }

    ProcessResult r;
    // Only the outputs are polled; stdin is written with blocking writes.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    // Reads what is there; false once both outputs have closed.
    auto read_some = [&] {
        if (open_count == 0) return false;
        // A poll failure counts as both outputs closed, which ends every wait.
        if (poll(fds, 2, -1) < 0) {
            open_count = 0;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so a closed pipe is read, returns 0 and is counted as closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                // Records the cumulative stdout size after each read; stderr gets no times.
                if (i == 0) r.out_arrivals.emplace_back(r.out.size(), std::chrono::steady_clock::now());
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
        return true;
    };
    for (const auto& feed : feeds) {
        // Reads until stdout holds `after` or both outputs close; an empty `after` skips the wait.
        while (!feed.after.empty() && r.out.find(feed.after) == std::string::npos && read_some()) {
        }
        if (feed.then) feed.then();
        if (feed.to_process) feed.to_process(pid);
        std::size_t off = 0;
        while (off < feed.input.size()) {
            ssize_t n = write(in_pipe[1], feed.input.data() + off, feed.input.size() - off);
            // If the child stops accepting input, the rest of this step's input is dropped.
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    // Closing stdin after the last step gives the child end-of-file, then the remaining output is
    // drained.
    close(in_pipe[1]);
    while (read_some()) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// If `text` starts at offset 3 with length 4 and recorded sizes are 5 and 10, the first size
// reaching 7 is 10, so that read's time is returned.
std::optional<std::chrono::steady_clock::time_point> ProcessResult::arrival_of(const std::string& text) const {
    auto at = out.find(text);
    if (at == std::string::npos) return std::nullopt;
    for (const auto& [size, when] : out_arrivals)
        if (size >= at + text.size()) return when;
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    // One step with no wait and no callbacks.
    return run_process_fed(argv, env, {Feed{{}, {}, input}});
}

// Rereads /proc/PID/stat every 5 ms until the deadline.
bool wait_stopped(pid_t pid, std::chrono::milliseconds limit) {
    for (auto give_up = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < give_up;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may contain ')', so the state letter is taken two characters after the
        // last one.
        auto close = stat.rfind(')');
        // An unreadable or truncated stat, as for a reaped process, gives false at once.
        if (close == std::string::npos || close + 2 >= stat.size()) return false;
        char state = stat[close + 2];
        if (state == 'T') return true;
        // A zombie or dead process can never become stopped.
        if (state == 'Z' || state == 'X') return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

ProcessResult run_ipc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& input) {
    // BRACKWEN_IPC in the environment runs another build of the harness (a sanitizer build, say).
    const char* other = std::getenv("BRACKWEN_IPC");
    // An empty BRACKWEN_IPC counts as unset, and the compiled-in path is used.
    std::vector<std::string> argv{other && *other ? other : BRACKWEN_IPC};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, input);
}

ProcessResult run_ipc_fed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::vector<Feed>& feeds) {
    // Same binary choice as `run_ipc`.
    const char* other = std::getenv("BRACKWEN_IPC");
    std::vector<std::string> argv{other && *other ? other : BRACKWEN_IPC};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process_fed(argv, env, feeds);
}

} // namespace brackwen::testing
