#pragma once

#include "core/json_read.hpp"
#include "commands/startup_records.hpp"

#include <asio/awaitable.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

class App;
class CommandTable;

// The outcome of the start-up check; empty until the first check ran.
struct StartupState {
    static constexpr std::string_view type_name = "brackwen::startup::StartupState";

    std::mutex mutex;
    std::optional<StartupStatus> status;
    bool ready() const { return status && std::holds_alternative<StartupReady>(*status); }
    bool poisoned = false; // a check ended by a fault; later callers get "Startup state unavailable"
};

// The one entry to the check: a stored status is reused unless `force` and it is a recovery.
StartupStatus check_startup(App& app, StartupState& state, bool force);

// Opens the host library in the data directory and registers AppState.
StartupStatus initialize_app_state(App& app);
StartupStatus initialize_app_state(App& app, const std::optional<std::filesystem::path>& data_dir);

// The setup hook's first check; its result is dropped.
void init_startup_state(App& app);

// The shared body of get_startup_status and retry_startup: the check runs on the blocking pool.
asio::awaitable<StartupStatus> run_startup_check(App& app, const std::string& window, bool force);


} // namespace brackwen
