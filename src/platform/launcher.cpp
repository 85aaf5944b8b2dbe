#include "platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace brackwen::platform {
namespace {

// The pid, or -errno when the program could not be started.
pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    return rc == 0 ? pid : -rc;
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
    if (pid < 0) throw std::runtime_error(program + ": " + std::strerror(-pid));

    auto deadline = std::chrono::steady_clock::now() + settle;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
            if (WIFEXITED(status))
                throw std::runtime_error(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
            throw std::runtime_error(program + " ended by signal " + std::to_string(WTERMSIG(status)));
        }
        if (done < 0 && errno != EINTR) throw std::runtime_error(program + ": " + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still opening (a browser that stays in front, say): reap it when it ends.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace brackwen::platform
