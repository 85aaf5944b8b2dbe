#pragma once

// A loopback TCP relay in front of a server that can stop forwarding (the
// peer goes silent) or cut every connection, for keepalive and transport tests.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brackwen::test {

class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t target_port);
    ~TcpRelay();
    std::uint16_t port() const { return port_; }
    void pause() { paused_ = true; }
    void cut(); // closes every relayed connection

private:
    void run();

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> paused_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace brackwen::test
