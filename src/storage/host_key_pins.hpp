#pragma once

// Trusted host keys (table trusted_host_keys), keyed by a host_port already
// normalised; the caller holds the store lock.

#include "storage/sqlite.hpp"

#include <optional>
#include <string>

namespace brackwen::storage {

std::optional<std::string> pinned_fingerprint(sql::Db& db, const std::string& key);
// Pins the key once: the same fingerprint again is no change, another one is refused.
void pin_host_key(sql::Db& db, const std::string& key, const std::string& algorithm, const std::string& fingerprint,
                  const std::string& now);
void unpin_host_key(sql::Db& db, const std::string& key);

} // namespace brackwen::storage
