#pragma once

// The accept loop that proxies and forwards share: one listening socket on
// 127.0.0.1, at most 16 client tasks, and an end that closes the port,
// aborts and awaits every client, then removes the tool's entry.

#include "core/error.hpp"
#include "core/signal.hpp"
#include "session/session_tools.hpp"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brackwen::session {

// One accepted client's work; the listener cancels it when it ends.
using ClientTask = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

struct BoundPort {
    asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1:`port` (0: any free port). Throws `bind_failed` followed
// by the system's text, or the system's text alone when the bound port
// cannot be read.
BoundPort bind_loopback(const asio::any_io_executor& ex, std::uint16_t port, std::string_view bind_failed);

struct ListenerParts {
    asio::ip::tcp::acceptor acceptor;
    AliveReceiver session_end;
    std::shared_ptr<Latch> stop;
    AliveSender done; // dropped last, once the entry is gone
    ClientTask client;
    std::function<void()> remove_entry;
    std::size_t max_clients = SessionToolsState::max_clients;
};

// Runs the listener until a stop, the session's end or an accept failure.
void spawn_tool_listener(const asio::any_io_executor& ex, ListenerParts parts);

// Sets the stop signal and waits at most `limit` for the listener's end:
// false when it is still closing.
asio::awaitable<bool> stop_tool_listener(const SessionToolEntry& entry, std::chrono::milliseconds limit);

// For the end of the program: stops every proxy and forward and waits at
// most `limit` for their listeners to end. Blocks, so never on a worker;
// false when one is still closing.
bool stop_all_tools(SessionToolsState& tools, std::chrono::milliseconds limit);

// Inserts a started tool's entry: the limit and the session are checked
// under the table's lock, after the port was bound, so a refused start
// frees its port when its caller drops it.
template <class Entry>
void insert_tool_entry(std::mutex& mutex, std::map<std::string, std::shared_ptr<Entry>>& table,
                       const std::shared_ptr<Entry>& entry, const AliveReceiver& session_end,
                       std::string_view too_many) {
    std::lock_guard lock(mutex);
    if (table.size() >= SessionToolsState::max_entries) throw Error(std::string(too_many));
    if (session_end.closed()) throw Error("The selected SSH session has closed");
    table.emplace(entry->id, entry);
}


// Registers a started tool in its table and runs its listener; each accepted
// client runs `serve(socket, connection, entry, open_limit)`. Answers the
// entry's snapshot as it was registered.
template <class Entry, class Serve>
auto launch_tool_listener(const asio::any_io_executor& ex, const std::shared_ptr<SessionToolsState>& tools,
                          std::mutex SessionToolsState::*mutex,
                          std::map<std::string, std::shared_ptr<Entry>> SessionToolsState::*table,
                          const std::shared_ptr<Entry>& entry, SshConnectionHandle live, BoundPort bound,
                          std::string_view too_many, Serve serve) {
    AliveSender done;
    entry->listener_done = done.subscribe();
    insert_tool_entry((*tools).*mutex, (*tools).*table, entry, live.session_end, too_many);

    auto info = entry->snapshot();
    auto limit = tools->limits.open_tunnel;
    ClientTask client = [connection = live.connection, entry, limit, serve](asio::ip::tcp::socket socket) {
        return serve(std::move(socket), connection, entry, limit);
    };
    std::weak_ptr<SessionToolsState> weak = tools;
    auto remove = [weak, mutex, table, id = entry->id] {
        if (auto t = weak.lock()) {
            std::lock_guard lock((*t).*mutex);
            ((*t).*table).erase(id);
        }
    };
    spawn_tool_listener(ex, ListenerParts{std::move(bound.acceptor), std::move(live.session_end), entry->stop_signal,
                                          std::move(done), std::move(client), std::move(remove)});
    return info;
}

} // namespace brackwen::session
