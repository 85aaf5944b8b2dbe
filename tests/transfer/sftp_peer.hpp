#pragma once

// OpenSSH's sftp-server over a socketpair, optionally as nobody (real
// permission refusals) and behind a relay that can drop, hold, shorten or cut
// the server's replies.

#include "transfer/sftp_driver.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brackwen::testing {

inline std::vector<std::uint8_t> read_packet(int fd) {
    std::uint8_t head[4];
    std::size_t got = 0;
    while (got < 4) {
        auto n = ::read(fd, head + got, 4 - got);
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    std::uint32_t len = transfer::sftp::load_be32(head);
    std::vector<std::uint8_t> packet(4 + len);
    std::memcpy(packet.data(), head, 4);
    got = 0;
    while (got < len) {
        auto n = ::read(fd, packet.data() + 4 + got, len - got);
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return packet;
}

inline bool write_all_fd(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct PeerOptions {
    std::vector<std::string> args;  // e.g. {"-P", "posix-rename,fsync,limits"}
    bool as_nobody = false;
    // Given each reply (whole packet); returns what the client gets instead.
    std::function<std::vector<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)> on_reply;
    std::function<bool(const std::vector<std::uint8_t>&)> cut_at_request; // true: close both ways
    // Given each request, which it may change before it is passed on; a reply
    // returned here answers the request instead of the server.
    std::function<std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>&)> on_request;
};

class SftpServerPeer {
public:
    explicit SftpServerPeer(PeerOptions options = {}) : options_(std::move(options)) {
        int server[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server) != 0) throw std::runtime_error("socketpair");
        std::vector<std::string> argv;
        if (options_.as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back("/usr/lib/openssh/sftp-server");
        for (auto& a : options_.args) argv.push_back(a);
        // Built before the fork: the child may not allocate (another thread
        // may have held the allocator's lock at that moment).
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(server[1], 0);
            ::dup2(server[1], 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(server[1]);
        server_fd_ = server[0];
        if (!options_.on_reply && !options_.cut_at_request && !options_.on_request) {
            client_fd_ = ::dup(server_fd_);
            return;
        }
        int relay[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relay) != 0) throw std::runtime_error("socketpair");
        client_fd_ = relay[0];
        relay_fd_ = relay[1];
        up_ = std::thread([this] {
            for (;;) {
                auto p = read_packet(relay_fd_);
                if (p.empty()) break;
                if (options_.cut_at_request && options_.cut_at_request(p)) {
                    ::shutdown(relay_fd_, SHUT_RDWR);
                    break;
                }
                if (options_.on_request) {
                    if (auto reply = options_.on_request(p)) {
                        std::lock_guard lock(to_client_);
                        if (!write_all_fd(relay_fd_, *reply)) break;
                        continue;
                    }
                }
                if (!write_all_fd(server_fd_, p)) break;
            }
            ::shutdown(server_fd_, SHUT_WR);
        });
        down_ = std::thread([this] {
            for (;;) {
                auto p = read_packet(server_fd_);
                if (p.empty()) break;
                std::vector<std::vector<std::uint8_t>> out;
                if (options_.on_reply)
                    out = options_.on_reply(std::move(p));
                else
                    out.push_back(std::move(p));
                std::lock_guard lock(to_client_);
                for (auto& o : out)
                    if (!write_all_fd(relay_fd_, o)) return;
            }
            ::shutdown(relay_fd_, SHUT_WR);
        });
    }

    ~SftpServerPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (relay_fd_ >= 0) ::shutdown(relay_fd_, SHUT_RDWR);
        ::shutdown(server_fd_, SHUT_RDWR);
        if (up_.joinable()) up_.join();
        if (down_.joinable()) down_.join();
        ::close(server_fd_);
        if (relay_fd_ >= 0) ::close(relay_fd_);
        if (client_fd_ >= 0) ::close(client_fd_);
    }

    pid_t pid() const { return pid_; }
    // The client's end; the session takes it over.
    int take_client_fd() { return std::exchange(client_fd_, -1); }

private:
    PeerOptions options_;
    pid_t pid_ = -1;
    int server_fd_ = -1;
    int relay_fd_ = -1;
    int client_fd_ = -1;
    std::thread up_, down_;
    std::mutex to_client_; // replies from the server and from on_request
};

// An asio context whose queued work can be destroyed before it is, for rigs
// whose contexts hold work on each other (asio leaves shutdown() to the
// destructor: it is protected).
template <class Context>
struct Droppable : Context {
    using Context::Context;
    using asio::execution_context::shutdown;
};

// An io_context on four workers, for tasks the test waits on.
class Workers {
public:
    Workers() : guard_(io_.get_executor()) {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Workers() { stop(); }
    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
        wait(future);
        return future.get();
    }
    void run(asio::awaitable<void> op) {
        auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
        wait(future);
        future.get();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Stops and joins the threads; what is queued stays queued.
    void stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Destroys what is still queued, once no thread runs; a rig whose other
    // pool holds work here does this while that pool still exists.
    void drop_queued() { io_.shutdown(); }

private:
    // Only a hang guard, kept under ctest's 300 s per test: a 64 MiB listing
    // under ThreadSanitizer on a machine full of other work takes ~50 s.
    // A task that overruns is left unfinished, but no longer runs: the
    // failing test then tears down what it used without a worker inside it.
    template <class F>
    void wait(F& future) {
        if (future.wait_for(std::chrono::seconds(240)) == std::future_status::ready) return;
        stop();
        throw std::runtime_error("task did not finish");
    }

    Droppable<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline std::shared_ptr<transfer::sftp::Session> start_session(Workers& w, SftpServerPeer& peer,
                                                              transfer::sftp::SessionOptions options = {}) {
    int fd = peer.take_client_fd();
    auto ex = w.executor();
    return w.run(transfer::sftp::Session::start(transfer::sftp::socket_transport(ex, fd), options));
}

// The outermost message of what `op` threw; empty when it succeeded.
template <class F>
std::string failure_of(F&& op) {
    try {
        op();
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace brackwen::testing
