// The vault tools: OpenSSH configuration import, encrypted backups and key
// pairs. Each hands its file work to the blocking pool.

#include "commands/commands.hpp"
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

// What a blocking step needs. The step captures only a plain pointer to it
// (see core/race.hpp on g++ 12); the task's own frame keeps the job alive
// across the wait.
struct BlockingJob {
    std::shared_ptr<storage::HostStore> store;
    vault_tools::SecretString passphrase;
    std::optional<std::string> key_passphrase;
    std::string key_name;
    vault_tools::Dialog dialog;
    ~BlockingJob() {
        if (key_passphrase && !key_passphrase->empty()) OPENSSL_cleanse(key_passphrase->data(), key_passphrase->size());
    }
};

std::shared_ptr<BlockingJob> job_of(Call& call) {
    auto job = std::make_shared<BlockingJob>();
    shell::Shell* shell = &call.app().shell();
    job->dialog = [shell](const shell::FileDialog& d) { return shell->file_dialog(d); };
    return job;
}

} // namespace

KeyName KeyName::read_arg(CallArguments& from, std::string_view key) {
    return KeyName{vault_tools::validate_key_name(from.read<std::string>(key))};
}

void register_vault_commands(CommandTable& table) {
    table.add_task<ImportSshConfig>(Runs::task_pool, [](auto call) -> asio::awaitable<std::vector<HostEntry>> {
        auto job = job_of(call);
        job->store = call.state()->require_store();
        auto entries = co_await call.app().runtime().run_blocking([job = job.get()] {
            auto hosts = storage::read_user_ssh_config();
            return job->store->import_ssh_config_hosts(hosts);
        });
        co_return entries;
    });

    table.add_task<ExportEncryptedBackup>(Runs::task_pool, [](auto call) -> asio::awaitable<bool> {
        auto job = job_of(call);
        job->store = call.state()->require_store();
        require_main_window(call.window(), main_only::vault);
        job->passphrase.text = std::move(call.args().passphrase);
        bool written = co_await call.app().runtime().run_blocking(
            [job = job.get()] { return vault_tools::export_backup_blocking(*job->store, job->passphrase.text, job->dialog); });
        co_return written;
    });

    table.add_task<ImportEncryptedBackup>(Runs::task_pool,
                                          [](auto call) -> asio::awaitable<std::optional<BackupImportResult>> {
        auto job = job_of(call);
        job->store = call.state()->require_store();
        require_main_window(call.window(), main_only::vault);
        job->passphrase.text = std::move(call.args().passphrase);
        auto result = co_await call.app().runtime().run_blocking(
            [job = job.get()] { return vault_tools::import_backup_blocking(*job->store, job->passphrase.text, job->dialog); });
        co_return result;
    });

    // Needs no AppState: it works while the start-up check reports recovery.
    table.add_task<GenerateSshKeypair>(Runs::task_pool, [](auto call) -> asio::awaitable<GeneratedKeyPair> {
        require_main_window(call.window(), main_only::vault);
        auto job = job_of(call);
        auto args = call.args();
        job->key_name = std::move(args.name);
        job->key_passphrase = std::move(args.passphrase);
        auto pair = co_await call.app().runtime().run_blocking([job = job.get()] {
            return vault_tools::generate_keypair_blocking(paths::home_dir(), job->key_name, job->key_passphrase);
        });
        co_return pair;
    });
}

} // namespace brackwen
