/*
 * Runs a loopback listener whose thread accepts every connection, reads each one into a buffer,
 * and never writes back. run() polls the wake pipe, the listener and every open client. Under
 * mutex_ it appends received bytes, marks a client closed on end of file or error, and then
 * notifies changed_. The two wait functions block on changed_ and check their conditions against
 * clients_. Client sockets are closed only in the destructor, after the thread has been joined.
 */
#include "peers/silent_server.hpp"

#include "support/loopback_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace brackwen::test {

SilentServer::SilentServer() {
    listener_ = brackwen::testing::listen_loopback(16, port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("silent server: cannot listen");
    thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
    {
        std::lock_guard lock(mutex_);
        // run() reads stop_ under the same mutex, so setting it here cannot race.
        stop_ = true;
    }
    [[maybe_unused]] auto r = ::write(wake_[1], "x", 1);
    thread_.join();
    // This runs after join, so no thread is touching clients_ any more.
    for (auto& c : clients_) ::close(c.fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool SilentServer::wait_for_ssh_greeting(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after each notify. At the timeout, wait_for returns the
    // predicate's last value.
    return changed_.wait_for(lock, limit, [&] {
        return std::any_of(clients_.begin(), clients_.end(), [](const Client& c) {
            // Only a whole line that starts with "SSH-" counts as a greeting.
            return c.received.starts_with("SSH-") && c.received.find('\n') != std::string::npos;
        });
    });
}

bool SilentServer::wait_all_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        // An empty list does not count, so this cannot succeed before any client has come.
        return !clients_.empty() && std::all_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.closed; });
    });
}

void SilentServer::run() {
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // A closed client gets fd -1, which poll ignores, but it stays in the list so that
            // fds[i + 2] still matches clients_[i].
            for (const auto& c : clients_) fds.push_back({c.closed ? -1 : c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return; // only the destructor writes there
        std::lock_guard lock(mutex_);
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A new client is appended at the end, so the earlier indices used below still hold.
            // It is first polled on the next pass.
            if (fd >= 0) clients_.push_back({fd, {}, false});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            auto& c = clients_[i - 2];
            char buf[4096];
            // recv returns 0 on an orderly close and a negative value on error, and both mark the
            // client closed.
            auto n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0)
                c.received.append(buf, static_cast<std::size_t>(n));
            else
                c.closed = true;
        }
        // Waiters are notified on every pass and check their own conditions, so a notify with no
        // change does no harm.
        changed_.notify_all();
    }
}

} // namespace brackwen::test
