// The vault tools: OpenSSH configuration import, encrypted backups and key
// pairs. Each hands its file work to the blocking pool.

#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "platform/paths.hpp"
#include "storage/hosts.hpp"
#include "storage/ssh_config.hpp"
#include "vault_tools/backup.hpp"
#include "vault_tools/keypair.hpp"

namespace brackwen {

namespace {

std::shared_ptr<storage::HostStore> store_of(const std::shared_ptr<AppState>& state) {
    if (!state->store) throw Error("Host library is not available");
    return state->store;
}

vault_tools::Dialog dialog_of(Call& call) {
    shell::Shell* shell = &call.app().shell();
    return [shell](const shell::FileDialog& d) { return shell->file_dialog(d); };
}

} // namespace

void register_vault_commands(CommandTable& table) {
    table.add_task("import_ssh_config", Runs::task_pool, [](Call call) -> asio::awaitable<json::Out> {
        auto store = store_of(call.state());
        auto entries = co_await call.app().runtime().run_blocking([store] {
            auto hosts = storage::read_user_ssh_config();
            return store->import_ssh_config_hosts(hosts);
        });
        co_return to_json(entries);
    });

    table.add_task("export_encrypted_backup", Runs::task_pool, [](Call call) -> asio::awaitable<json::Out> {
        auto store = store_of(call.state());
        require_main_window(call.window(), main_only::vault);
        auto passphrase = std::make_shared<vault_tools::SecretString>();
        passphrase->text = call.arg<std::string>("passphrase");
        auto dialog = dialog_of(call);
        bool written = co_await call.app().runtime().run_blocking(
            [store, passphrase, dialog] { return vault_tools::export_backup_blocking(*store, passphrase->text, dialog); });
        co_return written;
    });

    table.add_task("import_encrypted_backup", Runs::task_pool, [](Call call) -> asio::awaitable<json::Out> {
        auto store = store_of(call.state());
        require_main_window(call.window(), main_only::vault);
        auto passphrase = std::make_shared<vault_tools::SecretString>();
        passphrase->text = call.arg<std::string>("passphrase");
        auto dialog = dialog_of(call);
        auto result = co_await call.app().runtime().run_blocking(
            [store, passphrase, dialog] { return vault_tools::import_backup_blocking(*store, passphrase->text, dialog); });
        co_return to_json(result);
    });

    // Needs no AppState: it works while the start-up check reports recovery.
    table.add_task("generate_ssh_keypair", Runs::task_pool, [](Call call) -> asio::awaitable<json::Out> {
        require_main_window(call.window(), main_only::vault);
        auto name = vault_tools::validate_key_name(call.arg<std::string>("name"));
        auto passphrase = std::make_shared<vault_tools::SecretString>();
        auto given = call.arg<std::optional<std::string>>("passphrase");
        const bool has_passphrase = given.has_value();
        if (given) passphrase->text = std::move(*given);
        auto pair = co_await call.app().runtime().run_blocking([name, passphrase, has_passphrase] {
            return vault_tools::generate_keypair_blocking(
                paths::home_dir(), name, has_passphrase ? std::optional<std::string>(passphrase->text) : std::nullopt);
        });
        co_return to_json(pair);
    });
}

} // namespace brackwen
