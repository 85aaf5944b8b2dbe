#pragma once

// What the connect pipeline reads of each hop, in this room's own terms: the
// rooms that hold saved hosts convert their records into these.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::ssh {

enum class AuthMethod { password, key, agent, interactive };

// One hop. Its secrets live only in memory, held as the host library holds them.
struct SshEndpoint {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthMethod auth_method = AuthMethod::password;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    // What the record a hop was made from holds that no hop may: the route
    // check refuses it in its place among the other faults.
    bool other_protocol = false;    // a hop saved for another protocol
    bool names_jump_hosts = false;  // a jump host with jump hosts of its own
};

// The jump hosts in the order they are reached, then the target.
struct SshRoute {
    SshEndpoint target;
    std::vector<SshEndpoint> jump_hosts;
};

} // namespace brackwen::ssh
