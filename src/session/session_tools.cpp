/*
 * Keeps the shared bookkeeping of the session tools: each proxy or forward entry stores its last
 * tunnel failure behind its own mutex and turns itself into an Info snapshot for listing.
 * find_live_ssh_session turns a session id into an SSH route plus the subscription to the
 * session's end. The listing functions walk one of the state's tables under that table's mutex, so
 * an entry's error mutex is always taken inside the table's, as the header's lock order asks.
 */
#include "session/session_tools.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "session/session_manager.hpp"
#include "session/ssh_terminal.hpp"

#include <algorithm>

namespace brackwen {

// Counts code points rather than bytes, so a cut never splits a multi-byte character: a
// 400-character message keeps its first 300 characters whatever their byte length. The loop still
// visits the rest of the text but appends nothing past the limit.
void SessionToolEntry::set_last_error(std::optional<std::string_view> text) {
    std::optional<std::string> cut;
    if (text) {
        cut.emplace();
        std::size_t chars = 0;
        for_each_code_point(*text, [&](char32_t, std::string_view bytes) {
            if (chars++ < last_error_chars) cut->append(bytes);
        });
    }
    // Trimming is done before the lock, so the mutex is held only for the move; passing nullopt
    // stores nullopt, which is how a later successful connect clears an earlier failure.
    std::lock_guard lock(last_error_mutex_);
    last_error_ = std::move(cut);
}

std::optional<std::string> SessionToolEntry::last_error() const {
    std::lock_guard lock(last_error_mutex_);
    return last_error_;
}

Socks5ProxyInfo Socks5ProxyEntry::snapshot() const { return {id, local_port, last_error()}; }

LocalForwardInfo LocalForwardEntry::snapshot() const {
    return {id, local_port, remote_host, remote_port, last_error()};
}

namespace session {

// Accepts the session only while its alive signal is open and its info yields an SSH route, so
// unknown, local and ended sessions all reach the same error. The alive receiver is moved out of
// the looked-up record into the handle.
SshConnectionHandle find_live_ssh_session(const SessionManager& sessions, const std::string& session_id) {
    auto live = sessions.live_ssh_session(session_id);
    std::shared_ptr<ssh::SshConnection> route;
    if (live && !live->alive.closed()) route = ssh_route_of(live->info);
    if (!route) throw Error("The selected SSH session has closed");
    return SshConnectionHandle{std::move(route), std::move(live->alive)};
}

namespace {

// Info is deduced from Entry::snapshot, so one template serves both tables. Each snapshot takes
// the entry's error mutex while the table mutex is held.
template <class Entry, class Info = decltype(std::declval<Entry>().snapshot())>
std::vector<Info> list_of(std::mutex& mutex, const std::map<std::string, std::shared_ptr<Entry>>& table,
                          const std::string& session_id) {
    std::vector<Info> out;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, entry] : table)
            if (entry->session_id == session_id) out.push_back(entry->snapshot());
    }
    // Sorting runs after the lock is released; stable_sort keeps entries that share a port in the
    // map's id order.
    std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.local_port < b.local_port; });
    return out;
}

} // namespace

std::vector<Socks5ProxyInfo> list_socks5_proxies(SessionToolsState& tools, const std::string& session_id) {
    return list_of(tools.proxies_mutex, tools.proxies, session_id);
}

std::vector<LocalForwardInfo> list_local_forwards(SessionToolsState& tools, const std::string& session_id) {
    return list_of(tools.forwards_mutex, tools.forwards, session_id);
}

// Returns the session's first forward in id order, not port order, and nullopt when the session
// has none.
std::optional<LocalForwardInfo> get_local_forward(SessionToolsState& tools, const std::string& session_id) {
    std::lock_guard lock(tools.forwards_mutex);
    for (const auto& [id, entry] : tools.forwards)
        if (entry->session_id == session_id) return entry->snapshot();
    return std::nullopt;
}

} // namespace session
} // namespace brackwen
