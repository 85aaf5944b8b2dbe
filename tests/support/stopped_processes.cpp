#include "support/stopped_processes.hpp"

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackwen::testing {

namespace {

// The state letter and parent of a process, from /proc/PID/stat.
struct ProcState {
    char state = '?';
    pid_t parent = 0;
};

std::optional<ProcState> proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold blanks and parentheses: read after the last ")".
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcState s;
    rest >> s.state >> s.parent;
    return s;
}

bool ended(const std::optional<ProcState>& s) { return !s || s->state == 'Z' || s->state == 'X' || s->state == 'x'; }

std::vector<pid_t> tree_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (auto s = proc_state(pid)) children.emplace(s->parent, pid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

} // namespace

StoppedProcesses::StoppedProcesses(pid_t root) : pids_(tree_of(root)) {
    for (auto pid : pids_) ::kill(pid, SIGSTOP);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        // One that has ended serves nothing and never stops: a server's child
        // its parent had not reaped yet stays a zombie while the parent is
        // stopped (vsftpd's child for the peer's start probe, on a busy machine).
        std::erase_if(pids_, [](pid_t pid) { return ended(proc_state(pid)); });
        if (still_stopped()) break;
        if (std::chrono::steady_clock::now() > give_up) {
            auto seen = states();
            resume();
            throw std::runtime_error("the server did not stop:" + seen);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

StoppedProcesses::~StoppedProcesses() { resume(); }

bool StoppedProcesses::still_stopped() const {
    for (auto pid : pids_) {
        auto s = proc_state(pid);
        if (!s || s->state != 'T') return false;
    }
    return !pids_.empty();
}

std::string StoppedProcesses::states() const {
    std::string seen;
    for (auto pid : pids_) {
        auto s = proc_state(pid);
        seen += " " + std::to_string(pid) + ":" + (s ? std::string(1, s->state) : std::string("gone"));
    }
    return seen;
}

void StoppedProcesses::resume() {
    for (auto pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
}

} // namespace brackwen::testing
