#pragma once

// The host library: hosts.db (hosts, folders, trusted host keys, SSH
// preferences) beside vault.key, behind one connection and one mutex. Hosts
// and folders are kept here; host-key pins, SSH preferences and routes are
// modules of their own (host_key_pins, ssh_preferences, connection_routes)
// that this store runs under its lock.

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "storage/host_records.hpp"
#include "storage/connection_profile.hpp"
#include "storage/sqlite.hpp"
#include "storage/ssh_preferences.hpp"
#include "storage/vault.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::storage {

inline constexpr std::string_view poisoned_message = "DB mutex poisoned";
inline constexpr std::string_view unsupported_schema_message = "Unsupported hosts.db schema";

// One environment variable's value, null when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// USER, else USERNAME, else "root"; a variable counts when it is valid UTF-8,
// even when empty (a route refuses an empty user name before connecting).
std::string default_username(const EnvLookup& lookup);
// The same over the process environment.
std::string default_username();


HostProtocol protocol_from_stored(std::string_view text);
AuthType auth_type_from_stored(std::string_view text);
// A stored port: its low 16 bits, as the column is read everywhere.
inline std::uint16_t low_16(std::int64_t v) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFF); }


// A host's own secrets, opened; both absent where its profile does not open.
struct HostSecrets {
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
};

// The whole library as it stood at one moment, secrets opened: what a backup holds.
struct LibrarySnapshot {
    std::vector<FolderEntry> folders;
    std::vector<HostEntry> hosts;
    std::vector<HostSecrets> secrets; // one for each of `hosts`, in its order
    LibrarySnapshot() = default;
    LibrarySnapshot(LibrarySnapshot&&) = default;
    LibrarySnapshot& operator=(LibrarySnapshot&&) = default;
    ~LibrarySnapshot(); // wipes the secrets
};

class HostStore {
public:
    // Creates the directory, reads or safely creates vault.key, opens and migrates hosts.db.
    static std::shared_ptr<HostStore> open(const std::filesystem::path& data_dir,
                                           WallClock clock = &std::chrono::system_clock::now);

    const VaultKey& key() const { return key_; }
    std::string now_text() const { return format_rfc3339_utc(clock_()); }

    // Hosts and folders.
    std::vector<HostEntry> list_hosts();
    HostEntry save_host(const SaveHostPayload& payload);
    void delete_host(const std::string& id);
    HostEntry duplicate_host(const std::string& id);
    // Hosts read from the OpenSSH configuration, in one IMMEDIATE
    // transaction: all are saved or none. Answers the created hosts and the
    // ones whose ProxyJump was filled in.
    std::vector<HostEntry> import_ssh_config_hosts(const std::vector<SaveHostPayload>& hosts);
    std::vector<FolderEntry> list_folders();
    FolderEntry create_folder(std::string_view name, const std::optional<std::string>& parent_id);
    void rename_folder(const std::string& id, std::string_view name);
    void delete_folder(const std::string& id);
    void move_host(const std::string& host_id, const std::optional<std::string>& folder_id);

    // Folders, hosts and each host's own secrets under one lock in one read
    // transaction, so no change lands between them.
    LibrarySnapshot snapshot();
    // Imported profiles, saved in one IMMEDIATE transaction: all or none.
    // `pick` first sees the saved hosts and answers, for each profile,
    // whether it is saved, or throws and nothing is. Answers how many were.
    std::size_t apply_import(const std::vector<SaveHostPayload>& profiles,
                             const std::function<std::vector<bool>(const std::vector<HostEntry>& saved)>& pick);

    // Trusted host keys; every host_port goes through normalize_host_port.
    std::optional<std::string> trusted_fingerprint(std::string_view host_port);
    void trust_host_key(std::string_view host_port, const std::string& algorithm, const std::string& fingerprint);
    void forget_host_key(std::string_view host_port);

    SshPreferences ssh_preferences();
    SshPreferences save_ssh_preferences(std::uint16_t keepalive, std::uint16_t connect_timeout);

    // Routes: the saved host with its secrets opened and its jump hosts resolved.
    ConnectionRoute load_connection_route(const std::string& id);
    void touch_last_connected(const std::string& id);

    HostStore(VaultKey key, std::unique_ptr<sql::Db> db, WallClock clock)
        : key_(std::move(key)), db_(std::move(db)), clock_(clock) {}

private:
    using Connection = sql::Db;

    // Runs `f(connection)` under the store lock. A failure other than an
    // Error (a fault in the holder) poisons the lock for good. The
    // connection never leaves the store: every statement is written here.
    template <class F>
    decltype(auto) with_lock(F&& f) {
        std::unique_lock lock(mutex_);
        if (poisoned_) throw Error(std::string(poisoned_message), ErrorKind::poisoned);
        try {
            return std::forward<F>(f)(*db_);
        } catch (const Error&) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // On a connection the caller holds locked.
    static std::vector<HostEntry> query_host_entries(Connection& db);
    HostEntry upsert_host(Connection& db, const SaveHostPayload& payload);

    VaultKey key_;
    std::unique_ptr<sql::Db> db_;
    WallClock clock_;
    std::mutex mutex_;
    bool poisoned_ = false;
};

// The column names of `hosts`, absent when there is no such table; a view
// or a table missing a base column is refused.
std::optional<std::set<std::string>> probe_hosts_schema(sql::Db& db);
bool has_encrypted_credentials(sql::Db& db);
bool has_user_tables(sql::Db& db);

} // namespace brackwen::storage
