#pragma once

#include <map>
#include <string>
#include <vector>

namespace brackwen::testing {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with extra environment variables and optional
// standard input, and waits for it to end.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

// The command harness with its arguments.
ProcessResult run_ipc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::string& input = {});

} // namespace brackwen::testing
