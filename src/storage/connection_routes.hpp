#pragma once

// Routes: a saved host with its secrets opened and its jump hosts resolved
// from the ProxyJump aliases of other saved hosts; the caller holds the store lock.

#include "storage/connection_profile.hpp"
#include "storage/sqlite.hpp"
#include "storage/vault.hpp"

#include <optional>
#include <string>
#include <utility>

namespace brackwen::storage {

// The host's endpoint with its secrets opened, and its ProxyJump text.
std::pair<ConnectionProfile, std::optional<std::string>> read_connection_profile(sql::Db& db, const VaultKey& key,
                                                                                 const std::string& id);
ConnectionRoute read_connection_route(sql::Db& db, const VaultKey& key, const std::string& id);

} // namespace brackwen::storage
