// Profile import in two steps: the preview reads the chosen files and keeps
// a one-time token; the confirmation saves the "ready" hosts.

#include "commands/commands.hpp"
#include "core/run_on.hpp"
#include "commands/main_window.hpp"
#include "commands/profile_import_commands.hpp"
#include "profile_import/preview.hpp"
#include "storage/host_store.hpp"

namespace brackwen {

namespace {

// Handed to the blocking steps by plain pointer (see core/race.hpp on g++ 12).
struct ImportJob {
    // Shared with the blocking step's lambda, so the store stays alive while that step runs.
    std::shared_ptr<storage::HostStore> store;
    // Set only by the preview, which needs the file dialog; the confirmation leaves it null.
    shell::Shell* shell = nullptr;
    // Set only by the confirmation, to the preview taken back with its token.
    std::optional<StoredProfileImport> stored;
};

struct PreviewStep {
    // True when the dialog was dismissed. Collected and statuses then stay empty, and the preview
    // answers null.
    bool cancelled = false;
    profile_import::CollectedProfiles collected;
    std::vector<ProfileImportHostStatus> statuses;
};

} // namespace

void register_profile_import_commands(CommandTable& table) {
    table.add_task<PreviewProfileImport>(Runs::task_pool,
                                         [](auto call) -> asio::awaitable<std::optional<ProfileImportPreview>> {
        // The main-window check comes first, so other windows never reach the dialog.
        require_main_window(call.window(), main_only::imports);
        auto job = std::make_shared<ImportJob>();
        job->store = call.state()->require_store();
        job->shell = &call.app().shell();
        auto import_state = call.template managed<ProfileImportState>();
        // The dialog and the file reads block, so they run on the blocking pool. The saved host
        // list is read there too, so each profile can be marked against it.
        auto read_files = [job] {
            PreviewStep step;
            shell::FileDialog dialog;
            dialog.multiple = true;
            auto chosen = job->shell->file_dialog_multiple(dialog);
            if (!chosen) {
                step.cancelled = true;
                return step;
            }
            step.collected = profile_import::collect_import_files(*chosen);
            step.statuses = profile_import::build_import_preview(step.collected.profiles, job->store->list_hosts());
            return step;
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto reading = run_on<PreviewStep>(pool, read_files);
        auto out = co_await std::move(reading);
        auto step = out.take();
        if (step.cancelled) co_return std::nullopt;
        // A fresh random token keys the stored preview, and the confirmation must present that
        // token.
        auto preview = profile_import::store_import_preview(*import_state, std::move(step.collected),
                                                            std::move(step.statuses), Uuid::random_v4());
        co_return preview;
    });

    table.add_task<ConfirmProfileImport>(Runs::task_pool, [](auto call) -> asio::awaitable<ProfileImportResult> {
        require_main_window(call.window(), main_only::imports);
        auto job = std::make_shared<ImportJob>();
        job->store = call.state()->require_store();
        auto token = call.args().token;
        job->stored = profile_import::take_import_preview(*call.template managed<ProfileImportState>(), token);
        auto apply = [job] { return profile_import::apply_profile_import(*job->store, *job->stored); };
        auto pool = call.app().runtime().blocking().get_executor();
        auto applying = run_on<std::size_t>(pool, apply);
        auto out = co_await std::move(applying);
        auto imported = out.take();
        ProfileImportResult result;
        result.imported = imported;
        // Skipped counts everything not saved: the omitted entries plus the previewed profiles
        // that did not import. For example, 2 omitted, 10 profiles and 7 imported gives 2 + 10 − 7
        // = 5.
        result.skipped = job->stored->omitted + job->stored->profiles.size() - imported;
        co_return result;
    });
}

} // namespace brackwen
