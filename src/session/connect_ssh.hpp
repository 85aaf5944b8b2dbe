#pragma once

// A saved host or a quick connection, through its jump hosts, into a
// registered terminal session.

#include "session/auth_prompts.hpp"
#include "session/session_manager.hpp"
#include "session/sink.hpp"
#include "ssh/connect_pipeline.hpp"
#include "session/ssh_terminal.hpp"
#include "storage/connection_profile.hpp"
#include "storage/host_store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brackwen::session {

// Pinned host keys in the host library.
class HostStoreTrust : public ssh::HostKeyTrust {
public:
    explicit HostStoreTrust(std::shared_ptr<storage::HostStore> store) : store_(std::move(store)) {}
    std::optional<ssh::TrustedHostKey> trusted_key(const std::string& host_port) override;
    void trust_host_key(const std::string& host_port, const std::string& algorithm,
                        const std::string& fingerprint) override;

private:
    std::shared_ptr<storage::HostStore> store_;
};

// A one-endpoint route: no jump hosts, no default remote folder.
storage::ConnectionRoute quick_connect_route(const QuickConnectConfig& config);

// The route in the SSH room's terms, its secrets moved along. It refuses
// nothing: what no hop may be goes along for the pipeline's one route check.
ssh::SshRoute to_ssh_route(storage::ConnectionRoute route);

// The route a connect names: a saved host's (with its jump hosts) when
// `host_id` is given, else the quick connection's; nullopt when neither is.
std::optional<storage::ConnectionRoute> requested_route(const std::shared_ptr<storage::HostStore>& store,
                                                        const std::optional<std::string>& host_id,
                                                        const std::optional<QuickConnectConfig>& quick);

// What every route starts from: the library's SSH preferences and its pinned host keys.
ssh::RouteContext library_route_context(const std::shared_ptr<storage::HostStore>& store);

// "SSH_TRANSIENT_CONNECT:" before a retry-worthy failure's message; every
// other failure answers its outermost message as it is.
inline constexpr std::string_view transient_connect_prefix = "SSH_TRANSIENT_CONNECT:";
Error connect_answer(const Error& error);

struct ConnectRequest {
    storage::ConnectionRoute route;
    std::optional<std::string> host_id;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    EventSender sender;
    Congestion congestion;
    std::shared_ptr<ssh::PromptAnswerer> answerer;
    std::shared_ptr<storage::HostStore> store;
    std::shared_ptr<SessionManager> sessions;
    // Where key files are read: a FIFO or hung mount must not block the route.
    asio::any_io_executor file_executor;
};

// Connects under the attempt (when given), registers the session and answers its id.
asio::awaitable<std::string> connect_ssh(std::shared_ptr<ConnectRequest> request,
                                         std::shared_ptr<ConnectionAttemptRegistry> registry, std::string window,
                                         std::optional<Uuid> attempt);

} // namespace brackwen::session
