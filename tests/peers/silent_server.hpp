#pragma once

// A loopback TCP server that takes every connection and never says a word:
// a tarpit, or an sshd past MaxStartups. It reads what clients send, so a
// test can tell when an SSH client has sent its greeting and now waits for
// the server's, and when every client has gone again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackwen::test {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    // A client has sent an SSH greeting ("SSH-2.0-...\n"); false after `limit`.
    bool wait_for_ssh_greeting(std::chrono::milliseconds limit);
    // Every client so far has closed its end (and at least one came); false after `limit`.
    bool wait_all_closed(std::chrono::milliseconds limit);

private:
    struct Client {
        int fd = -1;
        std::string received;
        bool closed = false;
    };
    void run();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Client> clients_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace brackwen::test
