#pragma once

#include "storage/host_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::storage {

// One endpoint with its saved secrets opened. Secrets live only in memory.
struct ConnectionProfile {
    HostProtocol protocol = HostProtocol::ssh;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthType auth_type = AuthType::password;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> passphrase;
    bool ftps_implicit = false;
    std::optional<std::string> default_remote_dir;
    std::optional<std::string> proxy_jump;     // as stored; already resolved into a route's jump_hosts
    std::vector<ConnectionProfile> jump_hosts; // empty except in a route's target
};

// The target's profile whose `jump_hosts` holds the resolved jump hosts in
// the order they are reached: at most 8, no endpoint twice.
using ConnectionRoute = ConnectionProfile;

} // namespace brackwen::storage
