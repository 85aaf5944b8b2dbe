/*
 * Reads one saved host with its secrets decrypted and, for an SSH host, turns its ProxyJump text
 * into the ordered list of jump profiles. Each hop is looked up by label among saved SSH hosts; no
 * match makes a default agent-auth profile on port 22. One set of lower-cased host and port pairs,
 * seeded with the target, spans the whole resolution to refuse repeated endpoints and cap the hop
 * count.
 */
#include "storage/connection_routes.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "storage/host_store.hpp"
#include "storage/proxy_jump.hpp"

#include <set>
#include <tuple>
#include <vector>

namespace brackwen::storage {

namespace {

using EndpointSet = std::set<std::pair<std::string, std::uint16_t>>;

} // namespace

// Returns the ProxyJump text beside the profile as well, so callers can destructure it.
std::pair<ConnectionProfile, std::optional<std::string>> read_connection_profile(sql::Db& db, const VaultKey& key,
                                                                                 const std::string& id) {
    ConnectionProfile p;
    std::optional<std::vector<std::uint8_t>> password_blob, passphrase_blob;
    try {
        auto s = db.prepare(
            "SELECT protocol, host, port, username, auth_type, encrypted_password, private_key_path, "
            "encrypted_passphrase, ftps_implicit, default_remote_dir, proxy_jump FROM hosts WHERE id = :id");
        s.bind(":id", id);
        s.step_row();
        p.protocol = protocol_from_stored(s.text(0));
        p.host = s.text(1);
        p.port = low_16(s.integer(2));
        p.username = s.text(3);
        p.auth_type = auth_type_from_stored(s.text(4));
        password_blob = s.optional_blob(5);
        p.private_key_path = s.optional_text(6);
        passphrase_blob = s.optional_blob(7);
        p.ftps_implicit = s.integer(8) != 0;
        p.default_remote_dir = s.optional_text(9);
        p.proxy_jump = s.optional_text(10);
    } catch (const Error& e) {
        // Any failure to prepare, find or read the row is reported as a missing host.
        throw e.wrap("Host not found");
    }
    // Decrypted outside the try, so a decryption failure is not relabelled as a missing host.
    p.password = decrypt_secret(key, p.auth_type, password_blob);
    p.passphrase = decrypt_secret(key, p.auth_type, passphrase_blob);
    auto proxy_jump = p.proxy_jump;
    return {std::move(p), std::move(proxy_jump)};
}

namespace {

void resolve_jump_aliases(sql::Db& db, const VaultKey& key, std::string_view proxy_jump,
                          std::vector<ConnectionProfile>& jumps, EndpointSet& endpoints) {
    for (const auto& hop : parse_proxy_jump(proxy_jump)) {
        std::vector<std::string> ids;
        {
            // Two rows are enough to tell a unique alias from an ambiguous one.
            auto s =
                db.prepare("SELECT id FROM hosts WHERE protocol = 'ssh' AND label = :label COLLATE NOCASE LIMIT 2");
            s.bind(":label", hop.host);
            while (s.step()) ids.push_back(s.text(0));
        }
        if (ids.size() > 1) throw Error("Ambiguous SSH jump alias " + hop.host);

        ConnectionProfile profile;
        std::optional<std::string> nested;
        const bool alias = ids.size() == 1;
        if (alias) {
            std::tie(profile, nested) = read_connection_profile(db, key, ids.front());
        } else {
            profile.protocol = HostProtocol::ssh;
            profile.host = hop.host;
            profile.port = 22;
            profile.username = default_username();
            profile.auth_type = AuthType::agent;
        }

        const std::uint16_t port = hop.port.value_or(profile.port);
        const std::string user = hop.user.value_or(profile.username);
        // For example, an alias saved as user ops on port 22 but written as ops@alias:2222 keeps
        // its host yet loses its saved secrets and falls back to agent auth.
        if (port != profile.port || user != profile.username) {
            // Saved credentials belong to the saved endpoint, not to another user or port.
            profile.auth_type = AuthType::agent;
            profile.password.reset();
            profile.private_key_path.reset();
            profile.passphrase.reset();
        }
        profile.port = port;
        profile.username = user;

        // The set holds the target plus each hop so far, so before the n-th hop it has n entries
        // and at most max_jump_hosts hops get through.
        if (endpoints.size() > max_jump_hosts) throw Error(route_limit_message());
        // Host names are lower-cased, so Bastion and bastion on one port count as the same
        // endpoint.
        if (!endpoints.emplace(ascii_lower(profile.host), port).second)
            throw Error("Repeated SSH endpoint " + profile.host + ":" + std::to_string(port) + " in jump route");

        // Only the first hop of the whole chain is reached through its own ProxyJump.
        if (alias && nested && jumps.empty()) resolve_jump_aliases(db, key, *nested, jumps, endpoints);
        jumps.push_back(std::move(profile));
    }
}

} // namespace

ConnectionRoute read_connection_route(sql::Db& db, const VaultKey& key, const std::string& id) {
    // One transaction keeps the target and every alias read from the same state of the database.
    return sql::transaction(db, "BEGIN DEFERRED", [&] {
        auto [route, proxy_jump] = read_connection_profile(db, key, id);
        if (route.protocol == HostProtocol::ssh && proxy_jump) {
            // Seeded with the target so a hop naming the target itself is refused as a repeat.
            EndpointSet endpoints{{ascii_lower(route.host), route.port}};
            resolve_jump_aliases(db, key, *proxy_jump, route.jump_hosts, endpoints);
        }
        return route;
    });
}

} // namespace brackwen::storage
