#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

enum class RecoveryReason { data_directory, vault_key, storage };

struct StartupStatus {
    bool ready = false;
    RecoveryReason reason = RecoveryReason::storage; // when not ready
    std::optional<std::string> data_directory;       // when not ready and known
};

// The outcome of the start-up check; empty until the first check ran.
struct StartupState {
    static constexpr std::string_view type_name = "brackwen::startup::StartupState";

    std::mutex mutex;
    std::optional<StartupStatus> status;
};

} // namespace brackwen
