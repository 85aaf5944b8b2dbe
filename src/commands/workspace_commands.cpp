// Workspace documents saved to and opened from files the user picks.

#include "commands/commands.hpp"
#include "core/run_on.hpp"
#include "commands/workspace_commands.hpp"
#include "vault_tools/backup.hpp"
#include "workspace_files/workspace_files.hpp"

namespace brackwen {

namespace {

// The command and its blocking step share this job through a shared_ptr. The shell pointer is
// borrowed from the App.
struct WorkspaceJob {
    shell::Shell* shell = nullptr;
    std::string name;
    std::string document;
};

shell::FileDialog workspace_dialog() {
    shell::FileDialog d;
    // The one filter offers only .json files, under the name given by workspace_files.
    d.filters = {{std::string(workspace_files::filter_name), {"json"}}};
    return d;
}

} // namespace

void register_workspace_commands(CommandTable& table) {
    table.add_task<SaveWorkspaceFile>(Runs::task_pool, [](auto call) -> asio::awaitable<bool> {
        auto job = std::make_shared<WorkspaceJob>();
        job->shell = &call.app().shell();
        auto args = call.args();
        job->name = std::move(args.name);
        job->document = std::move(args.document);
        // The document is checked before any dialog opens, so an invalid document fails without
        // asking for a file.
        workspace_files::check_workspace_document(job->document);
        auto save = [job] {
            auto dialog = workspace_dialog();
            dialog.save = true;
            // The suggested file name comes from workspace_file_name applied to the given name.
            dialog.default_name = workspace_files::workspace_file_name(job->name);
            auto choice = job->shell->file_dialog(dialog);
            // A cancelled dialog answers false, and nothing is written.
            if (!choice) return false;
            workspace_files::write_workspace_file(vault_tools::local_path_of(*choice), job->document);
            return true;
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto saving = run_on<bool>(pool, save);
        auto out = co_await std::move(saving);
        co_return out.take();
    });

    table.add_task<PickWorkspaceFile>(Runs::task_pool, [](auto call) -> asio::awaitable<std::optional<std::string>> {
        auto job = std::make_shared<WorkspaceJob>();
        job->shell = &call.app().shell();
        auto pick = [job]() -> std::optional<std::string> {
            auto choice = job->shell->file_dialog(workspace_dialog());
            // A cancelled dialog answers nullopt. Otherwise the answer is the text that
            // read_workspace_file returns.
            if (!choice) return std::nullopt;
            return workspace_files::read_workspace_file(vault_tools::local_path_of(*choice));
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto picking = run_on<std::optional<std::string>>(pool, pick);
        auto out = co_await std::move(picking);
        co_return out.take();
    });
}

} // namespace brackwen
