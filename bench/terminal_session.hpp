#pragma once

// A shell session on an open route, registered in a session table, as the
// program opens one for a terminal tab: what session tools start from.

#include "loopback.hpp"
#include "session/session_records.hpp"
#include "ssh/ssh_records.hpp"
#include "ssh/connect_pipeline.hpp"
#include "session/session_manager.hpp"
#include "session/ssh_terminal.hpp"

#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// One route to a server whose key is pinned in `trust`, with the program's
// default intervals.
inline std::shared_ptr<brackwen::ssh::SshConnection> connect_pinned(
    asio::io_context& io, const brackwen::storage::ConnectionProfile& profile,
    std::shared_ptr<brackwen::ssh::HostKeyTrust> trust) {
    brackwen::ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = std::move(trust);
    ctx.disconnect_slot = std::make_shared<brackwen::ssh::DisconnectSlot>();
    return asio::co_spawn(io, brackwen::ssh::connect_route(brackwen::session::to_ssh_route(profile), ctx), asio::use_future).get();
}

inline std::string open_terminal_session(asio::io_context& io, std::shared_ptr<brackwen::ssh::SshConnection> connection,
                                         brackwen::storage::ConnectionRoute target,
                                         std::shared_ptr<brackwen::session::SessionManager> table) {
    using namespace brackwen;
    auto open = [](std::shared_ptr<ssh::SshConnection> c, storage::ConnectionRoute target,
                   std::shared_ptr<session::SessionManager> table) -> asio::awaitable<std::string> {
        std::function<void(const RouteEvent&)> no_events;
        auto channel = co_await session::open_terminal_channel(c, target, 1, no_events);
        session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(c), {}, {}, "127.0.0.1",
                                     target.port, target.username, nullptr};
        session::SessionEventSink sink([](const SessionEvent&) {});
        auto opened = co_await session::open_terminal(channel, info, 80, 24, std::nullopt, std::move(sink));
        co_return table->register_session(std::move(opened.parts), std::move(opened.task));
    };
    return asio::co_spawn(io, open(std::move(connection), std::move(target), std::move(table)), asio::use_future).get();
}

// A loopback sshd that takes a new key of this user's, and one terminal
// session on it in a session table, run on the program's workers. The route
// stays in `connection` until the bench lets it go (the session holds its own).
struct KeyLoginTerminal {
    brackwen::test::TempDir dir;
    std::filesystem::path key = brackwen::test::make_key(dir.path(), "key");
    brackwen::test::Sshd server{dir.path() / "sshd", brackwen::test::SshdOptions{.authorized_keys = {key}}};
    std::shared_ptr<MemoryPins> trust = pin_servers({&server}, dir.path() / "known_hosts");
    Workers workers;
    brackwen::storage::ConnectionProfile profile = key_login(server, key);
    std::shared_ptr<brackwen::ssh::SshConnection> connection = connect_pinned(workers.io, profile, trust);
    std::shared_ptr<brackwen::session::SessionManager> sessions = brackwen::session::SessionManager::create();
    std::string id = open_terminal_session(workers.io, connection, profile, sessions);
};
