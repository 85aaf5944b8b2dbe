#pragma once

// The SSH preferences (table ssh_preferences, one row); the caller holds the store lock.

#include "storage/host_records.hpp"
#include "storage/sqlite.hpp"

#include <cstdint>

namespace brackwen::storage {

// Both values must be one of 10, 15, 30, 60.
SshPreferences validate_ssh_preferences(std::uint16_t keepalive, std::uint16_t connect_timeout);

// The stored row, or 15 and 15 when there is none or a value is not allowed.
SshPreferences read_ssh_preferences(sql::Db& db);
void write_ssh_preferences(sql::Db& db, const SshPreferences& prefs);

} // namespace brackwen::storage
