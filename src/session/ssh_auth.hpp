#pragma once

// User authentication on one hop whose host key has been accepted.

#include "session/ssh_client.hpp"
#include "session/ssh_reactor.hpp"

#include <libssh/libssh.h>

namespace brackwen::session {

struct AuthTarget {
    SshReactor* reactor = nullptr;
    ssh_session session = nullptr; // used on the reactor only
    const storage::ConnectionProfile* endpoint = nullptr;
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
    std::shared_ptr<PromptAnswerer> answerer;
    asio::any_io_executor file_executor; // where key files are read; empty: on the reactor
};

// Succeeds (true) once the server accepts; throws Error otherwise.
asio::awaitable<bool> authenticate_user(const AuthTarget& target);

} // namespace brackwen::session
