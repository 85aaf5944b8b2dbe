#pragma once

// connect_ssh: a saved host or a quick connection, through its jump hosts,
// into a registered terminal session.

#include "router.hpp"
#include "session/ssh_client.hpp"
#include "session/ssh_terminal.hpp"
#include "storage/hosts.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brackwen::session {

// Pinned host keys in the host library.
class HostStoreTrust : public HostKeyTrust {
public:
    explicit HostStoreTrust(std::shared_ptr<storage::HostStore> store) : store_(std::move(store)) {}
    std::optional<TrustedHostKey> trusted_key(const std::string& host_port) override;
    void trust_host_key(const std::string& host_port, const std::string& algorithm,
                        const std::string& fingerprint) override;

private:
    std::shared_ptr<storage::HostStore> store_;
};

// A one-endpoint route: no jump hosts, no default remote folder.
storage::ConnectionRoute quick_connect_route(const QuickConnectConfig& config);

// "SSH_TRANSIENT_CONNECT:" before a retry-worthy failure's message; every
// other failure answers its outermost message as it is.
inline constexpr std::string_view transient_connect_prefix = "SSH_TRANSIENT_CONNECT:";
Error connect_answer(const Error& error);

void register_connect_ssh_command(CommandTable& table);

} // namespace brackwen::session
