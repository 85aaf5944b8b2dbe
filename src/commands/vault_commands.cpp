// The vault tools: OpenSSH configuration import, encrypted backups and key
// pairs. Each hands its file work to the blocking pool.

#include "commands/commands.hpp"
#include "core/run_on.hpp"
#include "commands/main_window.hpp"
#include "commands/vault_commands.hpp"
#include "platform/paths.hpp"
#include "storage/host_store.hpp"
#include "storage/ssh_config.hpp"
#include "vault_tools/backup.hpp"
#include "vault_tools/keypair.hpp"

#include <openssl/crypto.h>

namespace brackwen {

namespace {

// What a blocking step needs; the step holds it, so it lasts as long as the
// work does.
struct BlockingJob {
    // The store is held by the job, so it stays alive for as long as the blocking step runs.
    std::shared_ptr<storage::HostStore> store;
    vault_tools::SecretString passphrase;
    // This is wiped when the last holder of the job lets go, whether that is the command or the
    // blocking step. An absent or empty passphrase is skipped.
    std::optional<std::string> key_passphrase;
    std::string key_name;
    vault_tools::Dialog dialog;
    ~BlockingJob() {
        // OPENSSL_cleanse overwrites the bytes in place before the string frees them.
        if (key_passphrase && !key_passphrase->empty()) OPENSSL_cleanse(key_passphrase->data(), key_passphrase->size());
    }
};

std::shared_ptr<BlockingJob> job_of(Call& call) {
    auto job = std::make_shared<BlockingJob>();
    shell::Shell* shell = &call.app().shell();
    // The dialog captures only the shell pointer, not the call, so the shell must outlive every
    // job it is given to.
    job->dialog = [shell](const shell::FileDialog& d) { return shell->file_dialog(d); };
    return job;
}

} // namespace

KeyName KeyName::read_arg(CallArguments& from, std::string_view key) {
    // Only the result of validate_key_name is stored, never the raw text.
    return KeyName{vault_tools::validate_key_name(from.read<std::string>(key))};
}

void register_vault_commands(CommandTable& table) {
    table.add_task<ImportSshConfig>(Runs::task_pool, [](auto call) -> asio::awaitable<std::vector<HostEntry>> {
        auto job = job_of(call);
        job->store = call.state()->require_store();
        // The user's SSH config is read inside the blocking step, not on the command's executor.
        auto import_hosts = [job] { return job->store->import_ssh_config_hosts(storage::read_user_ssh_config()); };
        auto pool = call.app().runtime().blocking().get_executor();
        auto importing = run_on<std::vector<HostEntry>>(pool, import_hosts);
        auto out = co_await std::move(importing);
        co_return out.take();
    });

    table.add_task<ExportEncryptedBackup>(Runs::task_pool, [](auto call) -> asio::awaitable<bool> {
        auto job = job_of(call);
        // The store is required before the window check, so without AppState even a call from the
        // main window fails on the store first.
        job->store = call.state()->require_store();
        require_main_window(call.window(), main_only::vault);
        // The passphrase moves into the job's SecretString, which the blocking step reads through
        // the shared job.
        job->passphrase.text = std::move(call.args().passphrase);
        auto export_file = [job] {
            return vault_tools::export_backup_blocking(*job->store, job->passphrase.text, job->dialog);
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto exporting = run_on<bool>(pool, export_file);
        auto out = co_await std::move(exporting);
        co_return out.take();
    });

    table.add_task<ImportEncryptedBackup>(Runs::task_pool,
                                          [](auto call) -> asio::awaitable<std::optional<BackupImportResult>> {
        auto job = job_of(call);
        job->store = call.state()->require_store();
        require_main_window(call.window(), main_only::vault);
        job->passphrase.text = std::move(call.args().passphrase);
        auto import_file = [job] {
            return vault_tools::import_backup_blocking(*job->store, job->passphrase.text, job->dialog);
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto importing = run_on<std::optional<BackupImportResult>>(pool, import_file);
        auto out = co_await std::move(importing);
        co_return out.take();
    });

    // Needs no AppState: it works while the start-up check reports recovery.
    table.add_task<GenerateSshKeypair>(Runs::task_pool, [](auto call) -> asio::awaitable<GeneratedKeyPair> {
        // The window check comes first here, and no store is ever asked for.
        require_main_window(call.window(), main_only::vault);
        auto job = job_of(call);
        auto args = call.args();
        job->key_name = std::move(args.name);
        job->key_passphrase = std::move(args.passphrase);
        auto generate = [job] {
            // The home folder is looked up when the step runs on the pool, not when the command
            // was called.
            return vault_tools::generate_keypair_blocking(paths::home_dir(), job->key_name, job->key_passphrase);
        };
        auto pool = call.app().runtime().blocking().get_executor();
        auto generating = run_on<GeneratedKeyPair>(pool, generate);
        auto out = co_await std::move(generating);
        co_return out.take();
    });
}

} // namespace brackwen
