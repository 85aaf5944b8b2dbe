#pragma once

// What the benchmarks share: loopback sshd peers whose host keys are pinned
// for us in memory and written to a known_hosts file for OpenSSH, and key
// logins to them.

#include "peers/sshd.hpp"
#include "session/connect_ssh.hpp"
#include "ssh/connect_pipeline.hpp"
#include "storage/connection_profile.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Host keys pinned in memory for one benchmark run.
struct MemoryPins : brackwen::ssh::HostKeyTrust {
    std::map<std::string, brackwen::ssh::TrustedHostKey> pins;
    std::optional<brackwen::ssh::TrustedHostKey> trusted_key(const std::string& hp) override {
        auto it = pins.find(hp);
        return it == pins.end() ? std::nullopt : std::optional(it->second);
    }
    void trust_host_key(const std::string& hp, const std::string& a, const std::string& f) override { pins[hp] = {a, f}; }
};

// Pins every server for us and writes their keys to `known_hosts` for OpenSSH.
inline std::shared_ptr<MemoryPins> pin_servers(const std::vector<const brackwen::test::Sshd*>& servers,
                                               const std::filesystem::path& known_hosts) {
    auto pins = std::make_shared<MemoryPins>();
    std::ofstream known(known_hosts);
    for (const auto* s : servers) {
        pins->pins["127.0.0.1:" + std::to_string(s->port())] = {"ssh-ed25519", s->host_fingerprint()};
        known << s->known_hosts_line();
    }
    return pins;
}

// Pins every server of a set started together.
inline std::shared_ptr<MemoryPins> pin_servers(const std::vector<std::unique_ptr<brackwen::test::Sshd>>& servers,
                                               const std::filesystem::path& known_hosts) {
    std::vector<const brackwen::test::Sshd*> peers;
    for (const auto& s : servers) peers.push_back(s.get());
    return pin_servers(peers, known_hosts);
}

// An ssh_config for OpenSSH's client: this user's login with `key`, to the
// hosts of `known_hosts` only and never a prompt; `more` adds lines of its own.
inline void write_client_config(const std::filesystem::path& config, const std::filesystem::path& known_hosts,
                                const std::filesystem::path& key, const std::string& more = "") {
    std::ofstream(config) << "BatchMode yes\nUserKnownHostsFile " << known_hosts.string() << "\nIdentityFile "
                          << key.string() << "\nIdentitiesOnly yes\nUser " << brackwen::test::current_user() << "\n"
                          << more;
}

// This user's login to a loopback server with the key file `key`.
inline brackwen::storage::ConnectionProfile key_login(const brackwen::test::Sshd& server,
                                                      const std::filesystem::path& key) {
    brackwen::storage::ConnectionProfile p;
    p.host = "127.0.0.1";
    p.port = server.port();
    p.username = brackwen::test::current_user();
    p.auth_type = brackwen::AuthType::key;
    p.private_key_path = key.string();
    return p;
}

// An io_context run as the program runs its runtime: on min(4, cores) workers.
struct Workers {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Workers() {
        for (unsigned i = 0; i < std::min(4u, std::max(1u, std::thread::hardware_concurrency())); ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Workers() { join(); }
    // Lets the queued work finish and joins the threads; call it before
    // anything that work still uses goes away.
    void join() {
        work.reset();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

// `n` loopback servers that let this user in with `key`.
inline std::vector<std::unique_ptr<brackwen::test::Sshd>> start_key_servers(const std::filesystem::path& dir,
                                                                            const std::filesystem::path& key, int n) {
    std::vector<std::unique_ptr<brackwen::test::Sshd>> servers;
    for (int i = 0; i < n; ++i)
        servers.push_back(std::make_unique<brackwen::test::Sshd>(
            dir / ("s" + std::to_string(i)), brackwen::test::SshdOptions{.authorized_keys = {key}}));
    return servers;
}
