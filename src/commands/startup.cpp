/*
 * Runs the start-up check and caches its status in the shared StartupState. check_startup holds
 * the state's mutex, reuses a stored status unless a forced retry follows a recovery, and
 * otherwise calls initialize_app_state. initialize_app_state opens the host store in the data
 * directory and registers a fresh AppState holding the store, sessions, transfers and auth
 * prompts. A throw out of initialization poisons the state, and every later check then fails with
 * a fixed message. get_startup_status and retry_startup run the check on the blocking pool through
 * run_startup_check, while init_startup_state runs it directly and drops the result.
 */
#include "commands/startup.hpp"

#include "commands/commands.hpp"
#include "core/run_on.hpp"
#include "commands/startup_commands.hpp"
#include "session/auth_prompts.hpp"
#include "session/session_manager.hpp"

#include "commands/app.hpp"
#include "commands/app_state.hpp"
#include "commands/main_window.hpp"
#include "platform/paths.hpp"
#include "commands/router.hpp"
#include "storage/host_store.hpp"
#include "transfer/transfer_manager.hpp"

#include <variant>

namespace brackwen {

namespace {

constexpr std::string_view state_unavailable = "Startup state unavailable";
constexpr std::string_view check_incomplete = "Startup check could not be completed";

// The blocking task's outcome: a status, or the text of an expected failure.
using CheckOutcome = std::variant<StartupStatus, std::string>;

// Only Error becomes text here. Any other exception leaves the blocking task and turns into
// check_incomplete in run_startup_check.
CheckOutcome startup_check_blocking(App& app, bool force) {
    try {
        return check_startup(app, *app.states().get<StartupState>(), force);
    } catch (const Error& e) {
        return e.message();
    }
}

} // namespace

StartupStatus check_startup(App& app, StartupState& state, bool force) {
    std::unique_lock lock(state.mutex);
    if (state.poisoned) throw Error(std::string(state_unavailable), ErrorKind::poisoned);
    // Example: a stored recovery with force true falls through and initializes again. A stored
    // ready status is returned even when forced, so a ready application never reaches
    // initialize_app_state through this function.
    if (state.status && (!force || state.ready())) return *state.status;
    try {
        state.status = initialize_app_state(app);
    } catch (...) {
        // The flag is never cleared, and status keeps its earlier value. Holding the lock until
        // here means no other caller sees a half-finished check.
        state.poisoned = true;
        throw;
    }
    return *state.status;
}

// An empty optional from paths::data_dir becomes the data_directory recovery in the overload
// below.
StartupStatus initialize_app_state(App& app) { return initialize_app_state(app, paths::data_dir()); }

StartupStatus initialize_app_state(App& app, const std::optional<std::filesystem::path>& data_dir) {
    // With no directory there is no path to report, so data_directory stays empty and is left out
    // of the record.
    if (!data_dir) return StartupRecovery{RecoveryReason::data_directory, std::nullopt};
    std::shared_ptr<storage::HostStore> store;
    try {
        store = storage::HostStore::open(*data_dir);
    } catch (const Error& e) {
        // Example: a vault key failure gives reason vault_key, and any other Error gives storage.
        // Both carry the directory text so the interface can show where it looked.
        return StartupRecovery{e.is(ErrorKind::vault_key) ? RecoveryReason::vault_key : RecoveryReason::storage,
                               data_dir->string()};
    } catch (const std::exception&) {
        // Filesystem and allocation failures of the open are storage failures too.
        return StartupRecovery{RecoveryReason::storage, data_dir->string()};
    }
    // The AppState is built and registered only after the store opened, so a recovery leaves no
    // partial AppState behind.
    auto state = std::make_shared<AppState>();
    state->store = std::move(store);
    state->sessions = session::SessionManager::create();
    state->transfers = transfer::TransferManager::create();
    state->auth_prompts = session::ConnectionAttemptRegistry::create();
    app.states().manage(std::move(state));
    return StartupReady{};
}

void init_startup_state(App& app) {
    try {
        // force is false, so a status that is already stored is kept.
        check_startup(app, *app.states().get<StartupState>(), false);
    } catch (const Error&) {
        // The interface asks again with get_startup_status and sees the failure there.
    }
}

asio::awaitable<StartupStatus> run_startup_check(App& app, const std::string& window, bool force) {
    // The window is checked before the check is scheduled on the pool.
    require_main_window(window, main_only::startup);
    CheckOutcome outcome;
    try {
        auto check = [&app, force] { return startup_check_blocking(app, force); };
        auto pool = app.runtime().blocking().get_executor();
        auto checking = run_on<CheckOutcome>(pool, check);
        auto out = co_await std::move(checking);
        outcome = out.take();
    } catch (...) {
        throw Error(std::string(check_incomplete));
    }
    // The expected failure's text is raised again as an Error here, on the caller's side of the
    // pool.
    if (auto* text = std::get_if<std::string>(&outcome)) throw Error(*text);
    co_return std::get<StartupStatus>(outcome);
}

void register_startup_commands(CommandTable& table) {
    // Each call of command builds a handler that fixes force, so the two commands share one body.
    auto command = [](bool force) {
        return [force](auto call) -> asio::awaitable<StartupStatus> {
            const std::string window = call.window();
            co_return co_await run_startup_check(call.app(), window, force);
        };
    };
    // get_startup_status never forces the check, while retry_startup forces it.
    table.add_task<GetStartupStatus>(Runs::task_pool, command(false));
    table.add_task<RetryStartup>(Runs::task_pool, command(true));
}

} // namespace brackwen
