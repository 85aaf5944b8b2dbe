#pragma once

#include "session/session_records.hpp"
#include "core/signal.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

namespace ssh { class SshConnection; }
namespace session { class SessionManager; }

// What proxies and forwards share: the listener's signals and the last
// tunnel failure of any of its clients.
struct SessionToolEntry {
    static constexpr std::size_t last_error_chars = 300;

    std::string id;
    std::string session_id;
    std::shared_ptr<Latch> stop_signal = std::make_shared<Latch>(); // asks the listener to end
    AliveReceiver listener_done;                                    // closes when the listener has ended
    std::uint16_t local_port = 0;

    // Cut to 300 characters; nothing clears it.
    void set_last_error(std::optional<std::string_view> text);
    std::optional<std::string> last_error() const;

private:
    mutable std::mutex last_error_mutex_; // taken after a table's mutex, never before
    std::optional<std::string> last_error_;
};

struct Socks5ProxyEntry : SessionToolEntry {
    Socks5ProxyInfo snapshot() const;
};

struct LocalForwardEntry : SessionToolEntry {
    std::string remote_host; // as the destination check normalised it
    std::uint16_t remote_port = 0;
    LocalForwardInfo snapshot() const;
};

// Limits of the tools, shorter in tests.
struct SessionToolLimits {
    std::chrono::milliseconds open_tunnel{std::chrono::seconds(8)};
    std::chrono::milliseconds stop_wait{std::chrono::seconds(2)};
};

// Proxies and forwards running over live sessions, and the bound on concurrent metric samples.
struct SessionToolsState {
    static constexpr std::string_view type_name = "brackwen::session_tools::SessionToolsState";
    static constexpr int max_samples = 8;
    static constexpr std::size_t max_entries = 16; // per table, all sessions together
    static constexpr std::size_t max_clients = 16; // per listener

    // Held for one lookup, insert or removal, never across a wait.
    std::mutex forwards_mutex;
    std::map<std::string, std::shared_ptr<LocalForwardEntry>> forwards;
    std::mutex proxies_mutex;
    std::map<std::string, std::shared_ptr<Socks5ProxyEntry>> proxies;
    std::atomic<int> sample_permits{max_samples};
    SessionToolLimits limits;

    // Takes a sample permit without waiting.
    bool try_take_sample_permit() {
        int n = sample_permits.load();
        while (n > 0)
            if (sample_permits.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void give_sample_permit() { sample_permits.fetch_add(1); }
};

namespace session {

// A live SSH terminal's route and the subscription to the session's end.
struct SshConnectionHandle {
    std::shared_ptr<ssh::SshConnection> connection;
    AliveReceiver session_end;
};

// Throws "The selected SSH session has closed" for unknown, local and ended sessions.
SshConnectionHandle find_live_ssh_session(const SessionManager& sessions, const std::string& session_id);

// A session's tools, sorted by local port.
std::vector<Socks5ProxyInfo> list_socks5_proxies(SessionToolsState& tools, const std::string& session_id);
std::vector<LocalForwardInfo> list_local_forwards(SessionToolsState& tools, const std::string& session_id);
std::optional<LocalForwardInfo> get_local_forward(SessionToolsState& tools, const std::string& session_id);

} // namespace session
} // namespace brackwen
