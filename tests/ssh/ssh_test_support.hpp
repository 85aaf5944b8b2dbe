/*
 * SshFixture holds what a connect needs and wires it into context_ in SetUp. Four threads run io_,
 * a one-thread pool serves as the blocking file executor, MemoryTrust answers host-key lookups,
 * and each route event is appended to Recorded under its mutex. Tests build a profile with
 * endpoint and pin the server, then call connect. connect spawns connect_route on io_ and blocks
 * the test thread on a future until it yields a connection or throws Error. TearDown joins every
 * route thread before it stops io_, its threads and the file pool.
 */
#pragma once

// Runs the connect pipeline against real sshd from a test: an io_context on
// four threads, an in-memory pin table, a recorded event list and a scripted
// keyboard-interactive answerer.

#include "core/error.hpp"
#include "peers/sshd.hpp"
#include "session/connect_ssh.hpp"
#include "ssh/connect_pipeline.hpp"
#include "ssh/ssh_reactor.hpp"
#include "storage/connection_profile.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace brackwen::test {

// Host keys keyed by "host:port". A second trust_host_key for the same address overwrites the
// first. The mutex is needed because io_ threads look keys up while tests add pins.
class MemoryTrust : public ssh::HostKeyTrust {
public:
    std::optional<ssh::TrustedHostKey> trusted_key(const std::string& host_port) override {
        std::lock_guard lock(mutex_);
        auto it = pins_.find(host_port);
        // An unpinned address yields nullopt.
        if (it == pins_.end()) return std::nullopt;
        return it->second;
    }
    void trust_host_key(const std::string& host_port, const std::string& algorithm,
                        const std::string& fingerprint) override {
        std::lock_guard lock(mutex_);
        pins_[host_port] = {algorithm, fingerprint};
    }
    std::map<std::string, ssh::TrustedHostKey> pins() {
        std::lock_guard lock(mutex_);
        return pins_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, ssh::TrustedHostKey> pins_;
};

class ScriptedAnswerer : public ssh::PromptAnswerer {
public:
    // One answer list per round; a round beyond the script answers with nothing (cancel).
    explicit ScriptedAnswerer(std::vector<std::vector<std::string>> rounds) : rounds_(std::move(rounds)) {}
    // Records every request, including unscripted ones, so tests can inspect each round and the
    // one that was cancelled.
    asio::awaitable<std::optional<std::vector<std::string>>> answer(SshAuthPromptRequest request) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        // next_ advances only on scripted rounds.
        if (next_ >= rounds_.size()) co_return std::nullopt;
        auto answers = rounds_[next_++];
        // Pads with empty strings or truncates to the prompt count. For example, {"secret"}
        // against two prompts becomes {"secret", ""}, and any list against zero prompts becomes
        // empty.
        answers.resize(request.prompts.size()); // OpenSSH's final round has no prompts
        co_return answers;
    }
    std::vector<SshAuthPromptRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::string>> rounds_;
    std::size_t next_ = 0;
    std::vector<SshAuthPromptRequest> seen_;
};

struct Recorded {
    std::mutex mutex;
    std::vector<RouteEvent> events;
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(std::string(to_text(e.stage)) + " " + std::to_string(e.hop) + "/" + std::to_string(e.total) +
                          " " + e.host + ":" + std::to_string(e.port));
        return out;
    }
};

class SshFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The work guard keeps io_.run() from returning while no connect is pending.
        work_.emplace(io_.get_executor());
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); }); // as the runtime runs it
        context_.preferences = {15, 15};
        context_.file_executor = files_.get_executor();
        context_.trust = trust_;
        context_.limits.known_hosts_path = (dir_.path() / "known_hosts").string();
        // Captures recorded_ by shared_ptr, so the callback keeps the list alive however long a
        // route holds it.
        context_.on_event = [rec = recorded_](const RouteEvent& e) {
            std::lock_guard lock(rec->mutex);
            rec->events.push_back(e);
        };
        // A fresh slot per test; ended() reads the reason a route recorded there.
        context_.disconnect_slot = std::make_shared<ssh::DisconnectSlot>();
    }
    void TearDown() override {
        // Every route the test made has been released: each route thread ends and is joined.
        EXPECT_TRUE(ssh::SshReactor::join_all(std::chrono::seconds(10)))
            << ssh::SshReactor::unjoined_threads() << " route thread(s) still running";
        // Dropping the guard lets run() return once the remaining work drains; stop() then makes
        // it return at once.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        files_.join();
    }

    storage::ConnectionProfile endpoint(const Sshd& server, AuthType auth = AuthType::password) {
        return endpoint(server.port(), auth);
    }
    storage::ConnectionProfile endpoint(std::uint16_t port, AuthType auth = AuthType::password) {
        storage::ConnectionProfile p;
        p.host = "127.0.0.1";
        p.port = port;
        p.username = current_user();
        p.auth_type = auth;
        // Each profile carries "secret" unless a test overwrites it.
        p.password = "secret";
        return p;
    }
    void pin(const Sshd& server) {
        trust_->trust_host_key("127.0.0.1:" + std::to_string(server.port()), "ssh-ed25519", server.host_fingerprint());
    }

    // Connects; the connection or the error.
    std::variant<std::shared_ptr<ssh::SshConnection>, Error> connect(storage::ConnectionRoute route) {
        try {
            // Errors thrown while building the route land in the catch, and so do errors from the
            // coroutine, which get() rethrows.
            auto connecting = ssh::connect_route(session::to_ssh_route(std::move(route)), context_);
            // Blocking here cannot starve the coroutine, because io_ runs on its own four threads.
            return asio::co_spawn(io_, std::move(connecting), asio::use_future).get();
        } catch (const Error& e) {
            return e;
        }
    }
    std::shared_ptr<ssh::SshConnection> connect_ok(storage::ConnectionRoute route) {
        auto r = connect(std::move(route));
        if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->full_chain();
        // Returns nullptr after recording the failure, so callers can ASSERT_TRUE on it.
        return std::holds_alternative<Error>(r) ? nullptr : std::get<0>(r);
    }
    Error connect_error(storage::ConnectionRoute route) {
        auto r = connect(std::move(route));
        if (auto* e = std::get_if<Error>(&r)) return *e;
        ADD_FAILURE() << "connected but expected a failure";
        // A placeholder, so callers can still call message() after the failure is recorded.
        return Error("connected");
    }

    TempDir dir_;
    asio::thread_pool files_{1}; // the blocking pool, where key files are read
    asio::io_context io_;
    // Optional so TearDown can release it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<MemoryTrust> trust_ = std::make_shared<MemoryTrust>();
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    ssh::RouteContext context_;
};

} // namespace brackwen::test
