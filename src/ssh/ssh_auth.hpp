#pragma once

// User authentication on one hop whose host key has been accepted.

#include "ssh/connect_pipeline.hpp"
#include "ssh/ssh_reactor.hpp"

#include <libssh/libssh.h>

namespace brackwen::ssh {

struct AuthTarget {
    SshReactor* reactor = nullptr;
    ssh_session session = nullptr; // used on the reactor only
    const SshEndpoint* endpoint = nullptr;
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
    std::shared_ptr<PromptAnswerer> answerer;
    asio::any_io_executor file_executor; // where key files are read; empty: on the reactor
};

// Succeeds (true) once the server accepts; throws Error otherwise.
asio::awaitable<bool> authenticate_user(const AuthTarget& target);

} // namespace brackwen::ssh
