// The thin host-library commands: each reads `state` first, then its
// arguments, calls one HostStore operation and answers its result.

#include "commands/host_commands.hpp"

#include "commands/commands.hpp"
#include "storage/host_store.hpp"

namespace brackwen {

namespace {

// Each handler below gets its HostStore through this, from the AppState the call carries.
storage::HostStore& store_of(const Call& call) { return *call.state()->store; }

} // namespace

// Every row runs on the loop. Handlers whose Result is void return nothing, and the others return
// the store's answer as the declared Result.
void register_host_commands(CommandTable& table) {
    table.add_loop<ListHosts>([](auto& c) { return store_of(c).list_hosts(); });
    table.add_loop<SaveHost>([](auto& c) {
        auto& store = store_of(c);
        // The whole payload record goes to save_host, and the saved HostEntry is the answer.
        return store.save_host(c.args().payload);
    });
    table.add_loop<DeleteHost>([](auto& c) {
        auto& store = store_of(c);
        store.delete_host(c.args().id);
    });
    table.add_loop<DuplicateHost>([](auto& c) {
        auto& store = store_of(c);
        return store.duplicate_host(c.args().id);
    });
    table.add_loop<ListFolders>([](auto& c) { return store_of(c).list_folders(); });
    table.add_loop<CreateFolder>([](auto& c) {
        auto& store = store_of(c);
        // The arguments are read once into a local, then its fields are passed.
        auto args = c.args();
        // parent_id is optional and is passed through as it arrived.
        return store.create_folder(args.name, args.parent_id);
    });
    table.add_loop<RenameFolder>([](auto& c) {
        auto& store = store_of(c);
        auto args = c.args();
        store.rename_folder(args.id, args.name);
    });
    table.add_loop<DeleteFolder>([](auto& c) {
        auto& store = store_of(c);
        store.delete_folder(c.args().id);
    });
    table.add_loop<MoveHostToFolder>([](auto& c) {
        auto& store = store_of(c);
        auto args = c.args();
        // folder_id is optional and is passed to move_host unchanged.
        store.move_host(args.host_id, args.folder_id);
    });
    table.add_loop<TrustHostKey>([](auto& c) {
        auto& store = store_of(c);
        auto args = c.args();
        store.trust_host_key(args.host_port, args.algorithm, args.fingerprint);
    });
    table.add_loop<RemoveTrustedHostKey>([](auto& c) {
        auto& store = store_of(c);
        // remove_trusted_host_key maps to the store's forget_host_key, keyed only by host and
        // port.
        store.forget_host_key(c.args().host_port);
    });
    table.add_loop<GetSshPreferences>([](auto& c) { return store_of(c).ssh_preferences(); });
    table.add_loop<SaveSshPreferences>([](auto& c) {
        auto& store = store_of(c);
        auto prefs = c.args().preferences;
        // Only the keepalive and connect-timeout values reach the store, which answers the
        // resulting SshPreferences.
        return store.save_ssh_preferences(prefs.keepalive_seconds, prefs.connect_timeout_seconds);
    });
}

} // namespace brackwen
