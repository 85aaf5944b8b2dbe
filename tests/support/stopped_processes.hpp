#pragma once

// A server of the test's own, stopped (SIGSTOP) with every process it
// started, as a server that stops answering mid-transfer; they go on again
// (SIGCONT) when resumed or dropped.

#include <sys/types.h>

#include <string>
#include <vector>

namespace brackwen::testing {

class StoppedProcesses {
public:
    // Returns once every one of them is seen stopped; those that have ended
    // by then are left out.
    explicit StoppedProcesses(pid_t root);
    ~StoppedProcesses();
    StoppedProcesses(const StoppedProcesses&) = delete;
    StoppedProcesses& operator=(const StoppedProcesses&) = delete;

    // Every one of them is stopped still.
    bool still_stopped() const;
    // Each one's pid and state letter, for a failure's message.
    std::string states() const;
    void resume();

private:
    std::vector<pid_t> pids_;
};

} // namespace brackwen::testing
