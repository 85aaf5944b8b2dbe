// The thin host-library commands: each reads `state` first, then its
// arguments, calls one HostStore operation and answers its result.

#include "commands/commands.hpp"
#include "storage/host_store.hpp"

namespace brackwen {

namespace {

storage::HostStore& store_of(const Call& call) { return *call.state()->store; }

// The answer's text is sized once from its first entry: grown by doubling,
// ten thousand hosts were copied and faulted in again at every step.
json::Text answer_hosts(const std::vector<HostEntry>& hosts) {
    std::string text;
    if (!hosts.empty()) {
        append_json(text, hosts.front());
        text.reserve((text.size() + 1) * hosts.size() * 9 / 8 + 2);
        text.clear();
    }
    append_json(text, hosts);
    return json::Text{std::move(text)};
}

} // namespace

void register_host_commands(CommandTable& table) {
    table.add_loop("list_hosts", [](Call& c) { return answer_hosts(store_of(c).list_hosts()); });
    table.add_loop("save_host", [](Call& c) {
        auto& store = store_of(c);
        return to_json(store.save_host(c.arg<SaveHostPayload>("payload")));
    });
    table.add_loop("delete_host", [](Call& c) {
        auto& store = store_of(c);
        store.delete_host(c.arg<std::string>("id"));
        return json::Out(nullptr);
    });
    table.add_loop("duplicate_host", [](Call& c) {
        auto& store = store_of(c);
        return to_json(store.duplicate_host(c.arg<std::string>("id")));
    });
    table.add_loop("list_folders", [](Call& c) { return answer(store_of(c).list_folders()); });
    table.add_loop("create_folder", [](Call& c) {
        auto& store = store_of(c);
        auto name = c.arg<std::string>("name");
        auto parent = c.arg<std::optional<std::string>>("parentId");
        return to_json(store.create_folder(name, parent));
    });
    table.add_loop("rename_folder", [](Call& c) {
        auto& store = store_of(c);
        auto id = c.arg<std::string>("id");
        auto name = c.arg<std::string>("name");
        store.rename_folder(id, name);
        return json::Out(nullptr);
    });
    table.add_loop("delete_folder", [](Call& c) {
        auto& store = store_of(c);
        store.delete_folder(c.arg<std::string>("id"));
        return json::Out(nullptr);
    });
    table.add_loop("move_host_to_folder", [](Call& c) {
        auto& store = store_of(c);
        auto host_id = c.arg<std::string>("hostId");
        auto folder_id = c.arg<std::optional<std::string>>("folderId");
        store.move_host(host_id, folder_id);
        return json::Out(nullptr);
    });
    table.add_loop("trust_host_key", [](Call& c) {
        auto& store = store_of(c);
        auto host_port = c.arg<std::string>("hostPort");
        auto algorithm = c.arg<std::string>("algorithm");
        auto fingerprint = c.arg<std::string>("fingerprint");
        store.trust_host_key(host_port, algorithm, fingerprint);
        return json::Out(nullptr);
    });
    table.add_loop("remove_trusted_host_key", [](Call& c) {
        auto& store = store_of(c);
        store.forget_host_key(c.arg<std::string>("hostPort"));
        return json::Out(nullptr);
    });
    table.add_loop("get_ssh_preferences", [](Call& c) { return to_json(store_of(c).ssh_preferences()); });
    table.add_loop("save_ssh_preferences", [](Call& c) {
        auto& store = store_of(c);
        auto prefs = c.arg<SshPreferences>("preferences");
        return to_json(store.save_ssh_preferences(prefs.keepalive_seconds, prefs.connect_timeout_seconds));
    });
}

} // namespace brackwen
