#pragma once

// The SSH connect pipeline: a route of jump hosts and a target, walked hop by
// hop (dns, tcp or tunnel, handshake with the host-key decision,
// authentication) into one authenticated connection to the target.

#include "core/host_port.hpp"
#include "ssh/ssh_records.hpp"
#include "ssh/connection.hpp"
#include "ssh/disconnect.hpp"
#include "ssh/endpoint.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ssh {

inline constexpr std::size_t max_jump_hosts = 8;

struct TrustedHostKey {
    std::string algorithm;
    std::string fingerprint;
};

// Where pinned host keys live (the host store in the app, memory in tests).
// Called on the route's reactor thread; failures are thrown as Error.
class HostKeyTrust {
public:
    virtual ~HostKeyTrust() = default;
    virtual std::optional<TrustedHostKey> trusted_key(const std::string& host_port) = 0;
    virtual void trust_host_key(const std::string& host_port, const std::string& algorithm,
                                const std::string& fingerprint) = 0;
};

// Puts keyboard-interactive questions to the user. Answers in prompt order;
// nothing means the user cancelled; a closed or expired prompt is thrown as
// Error. The server's request has been bounded and filtered already.
class PromptAnswerer {
public:
    virtual ~PromptAnswerer() = default;
    virtual asio::awaitable<std::optional<std::vector<std::string>>> answer(SshAuthPromptRequest request) = 0;
};

// The user's keepalive interval and connect limit, in seconds.
struct RoutePreferences {
    std::uint16_t keepalive_seconds = 0;
    std::uint16_t connect_timeout_seconds = 0;
};

// Limits that are fixed in production and shortened by tests.
struct ConnectLimits {
    std::chrono::milliseconds authentication{std::chrono::seconds(120)};
    std::chrono::milliseconds preference_second{std::chrono::seconds(1)}; // one unit of the preferences
    std::optional<std::string> known_hosts_path; // default ~/.ssh/known_hosts
    // Name resolution in place of the runtime's resolver (a test's that never answers).
    std::function<asio::awaitable<asio::ip::tcp::resolver::results_type>(std::string host, std::uint16_t port)> resolve;
};

struct RouteContext {
    RoutePreferences preferences;
    std::shared_ptr<HostKeyTrust> trust;
    std::function<void(const RouteEvent&)> on_event; // empty: no stage messages
    std::shared_ptr<PromptAnswerer> answerer;
    std::shared_ptr<DisconnectSlot> disconnect_slot;
    ConnectLimits limits;
    // Where key files are read (the blocking pool); empty: on the route's own thread.
    asio::any_io_executor file_executor;
};

asio::awaitable<std::shared_ptr<SshConnection>> connect_route(SshRoute route, RouteContext context);

// Refuses a route the pipeline cannot walk with its first fault: too many
// jump hosts, a jump host naming its own, then hop by hop another protocol
// or a blank host, port or user. Sends nothing; connect_route runs it first,
// so every route is checked here and only here.
void check_route(const SshRoute& route);

// The endpoint's pin key (core/host_port.hpp).
std::string host_port_key(const SshEndpoint& endpoint);
std::string hop_label(std::uint64_t hop, std::uint64_t total, const SshEndpoint& endpoint);

// "HOST_KEY_CHALLENGE:" followed by the record's JSON.
inline constexpr std::string_view host_key_challenge_prefix = "HOST_KEY_CHALLENGE:";
std::string host_key_challenge_text(const HostKeyChallenge& challenge);

std::string expand_home_path(const std::string& path);


} // namespace brackwen::ssh
