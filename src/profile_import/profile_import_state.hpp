#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace brackwen {

struct StoredProfileImport;

// At most one validated import preview, waiting for its confirmation.
struct ProfileImportState {
    static constexpr std::string_view type_name = "brackwen::profile_import::ProfileImportState";

    std::mutex mutex;
    std::shared_ptr<StoredProfileImport> stored;
};

} // namespace brackwen
