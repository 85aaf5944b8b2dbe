#pragma once

#include "profile_import/profile_import_records.hpp"
#include "storage/host_records.hpp"
#include "core/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace brackwen {

using ImportClock = std::chrono::steady_clock::time_point (*)();

// A preview waiting for its confirmation.
struct StoredProfileImport {
    std::vector<SaveHostPayload> profiles;
    std::vector<ProfileImportHostStatus> statuses;
    std::chrono::steady_clock::time_point created_at;
    Uuid token;
    std::uint64_t omitted = 0;
};

// At most one validated import preview, waiting for its confirmation.
struct ProfileImportState {
    static constexpr std::string_view type_name = "brackwen::profile_import::ProfileImportState";

    std::mutex mutex;
    bool poisoned = false; // a holder failed half-way: the stored preview is not trusted again
    std::shared_ptr<StoredProfileImport> stored;
    ImportClock clock = &std::chrono::steady_clock::now;
};

} // namespace brackwen
