#pragma once

// The SSH agent at SSH_AUTH_SOCK, spoken to directly (agent protocol over a
// unix socket), and the filter that lets libssh log in with its identities
// while certificates are offered as the plain keys they certify.

#include "core/unique_fd.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace brackwen::ssh {

using AgentBlob = std::vector<std::uint8_t>;

struct AgentIdentity {
    AgentBlob key_blob; // a public key or an OpenSSH certificate
    std::string comment;
};

// The agent's identities in its order. Throws Error ("Failed to connect to
// SSH agent ({path})", "Failed to list identities from SSH agent").
std::vector<AgentIdentity> list_agent_identities(const std::string& socket_path);

// The key a login offers for an identity: a certificate's certified key, or
// the identity's own blob. Throws Error for a certificate it cannot read.
AgentBlob offered_key(const AgentBlob& identity_blob);

// An agent for libssh on one end of a socketpair. It lists one selected
// identity, as its offered key, and forwards a sign request for that key to
// the real agent with the identity's own blob, so the real agent signs with
// the certificate's key. A thread serves it until the filter goes.
class AgentFilter {
public:
    AgentFilter(std::string socket_path, std::vector<AgentIdentity> identities);
    ~AgentFilter();
    AgentFilter(const AgentFilter&) = delete;
    AgentFilter& operator=(const AgentFilter&) = delete;

    // Identities with distinct offered keys, in the agent's order.
    std::size_t size() const { return offers_.size(); }
    void select(std::size_t index) { selected_ = index; }

    // The end for ssh_set_agent_socket, once; libssh closes it. -1 afterwards.
    int take_libssh_end();

private:
    struct Offer {
        AgentBlob identity;
        AgentBlob offered;
        std::string comment;
    };
    void serve();

    std::string socket_path_;
    std::vector<Offer> offers_;
    std::atomic<std::size_t> selected_{0};
    UniqueFd our_fd_;
    UniqueFd libssh_fd_;
    std::thread thread_;
};

} // namespace brackwen::ssh
