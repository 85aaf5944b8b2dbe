#pragma once

// A scripted SSH server (libssh's server side) on 127.0.0.1 that asks
// keyboard-interactive rounds exactly as written: prompt texts, counts and
// sizes that sshd with PAM cannot be made to send; and, once the client is
// in, answers a session channel's PTY and shell requests as scripted.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brackwen::test {

struct KbdintRound {
    std::string name;
    std::string instruction;
    std::vector<std::string> prompts; // echo off, but the last one when `echo_last`
    bool echo_last = false;
};

// How a channel request is answered: with success, failure, nothing at
// all, or the channel's end-of-file and close.
enum class RequestAnswer { success, failure, silence, close_channel };

struct TerminalScript {
    RequestAnswer pty = RequestAnswer::success;
    RequestAnswer shell = RequestAnswer::success;
};

struct KbdintScript {
    std::vector<KbdintRound> rounds;
    bool partial_success = false; // the end: partial success instead of success
    std::optional<TerminalScript> terminal; // absent: session channels are refused
};

class KbdintServer {
public:
    KbdintServer(const std::filesystem::path& dir, KbdintScript script);
    ~KbdintServer();
    KbdintServer(const KbdintServer&) = delete;
    KbdintServer& operator=(const KbdintServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host_fingerprint() const { return fingerprint_; }
    // Every round's answers, as received, across connections.
    std::vector<std::vector<std::string>> answers();

private:
    void run();
    void serve_one(int fd);

    std::filesystem::path host_key_;
    std::string fingerprint_;
    KbdintScript script_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<std::string>> answers_;
    std::thread thread_;
};

} // namespace brackwen::test
