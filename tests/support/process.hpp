#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::testing {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    // When each piece of `out` came: the size `out` had then, and the time.
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> out_arrivals;

    // When the whole of the first `text` in `out` had come; nullopt when it never did.
    std::optional<std::chrono::steady_clock::time_point> arrival_of(const std::string& text) const;
};

// Runs argv[0] (a path) with extra environment variables and optional
// standard input, and waits for it to end.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

// One step of a conversation with a process: once its standard output
// holds `after` (at once when empty), run `then`, then `to_process` with the
// process's pid (to signal it, say), then write `input`.
struct Feed {
    std::string after;
    std::function<void()> then;
    std::string input;
    std::function<void(pid_t)> to_process;
};

// The same with its standard input written in steps; it is closed after the
// last. A process that ends before a step's text appears ends the wait.
ProcessResult run_process_fed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::vector<Feed>& feeds);

// Waits until `pid` is stopped (SIGSTOP); false once it has ended, or after `limit`.
bool wait_stopped(pid_t pid, std::chrono::milliseconds limit);

// The command harness with its arguments.
ProcessResult run_ipc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::string& input = {});
ProcessResult run_ipc_fed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::vector<Feed>& feeds);

} // namespace brackwen::testing
