/*
 * Implements HostStore over an SQLite file, hosts.db, in the app data directory. open prepares the
 * directory, the vault key and the schema, adding columns that older tables lack; every later
 * HostStore method here that touches the database reaches it through with_lock, while
 * query_host_entries and upsert_host take the already locked connection. Host rows keep secrets
 * only as blobs from encrypt_secret under key_, and HostEntry reports only whether they exist.
 * Listings read rows unsorted and order them in memory, while saves and duplicates re-read the
 * stored row so their answer matches a listing.
 */
#include "storage/host_store.hpp"

#include "storage/connection_routes.hpp"
#include "storage/host_key_pins.hpp"
#include "storage/proxy_jump.hpp"
#include "storage/ssh_preferences.hpp"
#include "core/local_file.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

#include <openssl/crypto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brackwen::storage {

namespace {

// IF NOT EXISTS lets open run this on every start without touching existing tables; an older hosts
// table keeps its shape and open adds folder_id and proxy_jump afterwards. CHECK (id = 1) holds
// ssh_preferences to a single row.
constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trusted_host_keys (
    host_port TEXT PRIMARY KEY,
    algorithm TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    trusted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ssh_preferences (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    keepalive_seconds INTEGER NOT NULL,
    connect_timeout_seconds INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS hosts (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    group_name TEXT NOT NULL DEFAULT 'Default',
    folder_id TEXT,
    protocol TEXT NOT NULL DEFAULT 'ssh',
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22,
    username TEXT NOT NULL DEFAULT 'root',
    auth_type TEXT NOT NULL DEFAULT 'password',
    encrypted_password BLOB,
    private_key_path TEXT,
    encrypted_passphrase BLOB,
    ftps_implicit INTEGER NOT NULL DEFAULT 0,
    default_remote_dir TEXT,
    proxy_jump TEXT,
    color_tag TEXT NOT NULL DEFAULT '#38bdf8',
    last_connected_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Columns every accepted hosts table must already have; probe_hosts_schema refuses a table missing
// any of them. folder_id and proxy_jump are left out because open adds them when absent.
constexpr std::string_view base_columns[] = {
    "id",           "label",           "group_name",       "protocol",         "host",
    "port",         "username",        "auth_type",        "encrypted_password", "private_key_path",
    "encrypted_passphrase", "ftps_implicit", "default_remote_dir", "color_tag", "last_connected_at",
    "created_at",   "updated_at"};

// The HostEntry SELECT list; has_password and has_passphrase are computed expressions, so a
// listing fetches a flag per secret instead of the blob.
constexpr sql::Columns entry_columns({{"id"},
                                       {"label"},
                                       {"group_name"},
                                       {"folder_id"},
                                       {"protocol"},
                                       {"host"},
                                       {"port"},
                                       {"username"},
                                       {"auth_type"},
                                       {"has_password", "encrypted_password IS NOT NULL"},
                                       {"private_key_path"},
                                       {"has_passphrase", "encrypted_passphrase IS NOT NULL"},
                                       {"ftps_implicit"},
                                       {"default_remote_dir"},
                                       {"proxy_jump"},
                                       {"color_tag"},
                                       {"last_connected_at"}});

// Built once, on first use, and reused by every query that reads whole entries.
const std::string& host_entry_columns() {
    static const std::string list = entry_columns.list();
    return list;
}

constexpr std::string_view folder_name_empty = "Folder name cannot be empty";


// Filled where it stays: a listing reads thousands, each moved no further.
void read_host_entry(const sql::Stmt& s, HostEntry& e) {
    constexpr const auto& c = entry_columns;
    e.id = s.text(c["id"]);
    e.label = s.text(c["label"]);
    e.group = s.text(c["group_name"]);
    e.folder_id = s.optional_text(c["folder_id"]);
    // Unknown stored texts fall back to ssh, and for auth_type to password, rather than failing
    // the row.
    e.protocol = protocol_from_stored(s.text(c["protocol"]));
    e.host = s.text(c["host"]);
    e.port = low_16(s.integer(c["port"]));
    e.username = s.text(c["username"]);
    e.auth_type = auth_type_from_stored(s.text(c["auth_type"]));
    e.has_password = s.integer(c["has_password"]) != 0;
    e.private_key_path = s.optional_text(c["private_key_path"]);
    e.has_passphrase = s.integer(c["has_passphrase"]) != 0;
    e.ftps_implicit = s.integer(c["ftps_implicit"]) != 0;
    e.default_remote_dir = s.optional_text(c["default_remote_dir"]);
    e.proxy_jump = s.optional_text(c["proxy_jump"]);
    e.color_tag = s.text(c["color_tag"]);
    e.last_connected_at = s.optional_text(c["last_connected_at"]);
}

HostEntry read_host_entry(const sql::Stmt& s) {
    HostEntry e;
    read_host_entry(s, e);
    return e;
}

// The entry as stored, so what a save answers is what a listing shows.
HostEntry read_host_entry(sql::Db& db, const std::string& id) {
    auto s = db.prepare("SELECT " + host_entry_columns() + " FROM hosts WHERE id = :id");
    s.bind(":id", id);
    s.step_row();
    return read_host_entry(s);
}

std::vector<FolderEntry> query_folders(sql::Db& db) {
    constexpr sql::Columns c({{"id"}, {"name"}, {"parent_id"}});
    // Folders made by create_folder all have sort_order 0, so among them the name decides.
    static const std::string query = "SELECT " + c.list() + " FROM folders ORDER BY sort_order ASC, name ASC";
    auto s = db.prepare(query);
    std::vector<FolderEntry> out;
    while (s.step()) out.push_back(FolderEntry{s.text(c["id"]), s.text(c["name"]), s.optional_text(c["parent_id"])});
    return out;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// Absent and blank after trimming both become nullopt, so a path of only spaces is stored as NULL.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = trim_unicode(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Decides whether a folder id counts: absent, empty and all-space ids all mean the top level.
bool present_not_blank(const std::optional<std::string>& s) { return s && !trim_unicode(*s).empty(); }

// The folder's name, or nothing when the lookup finds none or fails.
std::optional<std::string> folder_name(sql::Db& db, const std::string& folder_id) {
    try {
        auto s = db.prepare("SELECT name FROM folders WHERE id = :id");
        s.bind(":id", folder_id);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Refuses to create a key while stored secrets would become unreadable.
void check_safe_vault_creation(const std::filesystem::path& dir) {
    try {
        const auto db_path = dir / "hosts.db";
        struct stat st{};
        if (::stat(db_path.c_str(), &st) != 0) {
            // No file yet means no stored secret can be lost, so a new key may be made.
            if (errno == ENOENT) return;
            throw errno_error("Failed to inspect hosts.db", errno);
        }
        std::unique_ptr<sql::Db> db;
        try {
            // Read-only: checking must not create or change the file it inspects.
            db = std::make_unique<sql::Db>(db_path.string(), SQLITE_OPEN_READONLY);
        } catch (const Error& e) {
            throw e.wrap("Failed to open existing hosts.db for credential verification");
        }
        db->busy_timeout(500);
        // One read transaction, so the integrity check and the schema probe see the same state of
        // the file.
        db->exec("BEGIN DEFERRED");
        {
            // quick_check(1) answers a single text row "ok" when it finds no problem; anything
            // else, including no row, is refused.
            auto s = db->prepare("PRAGMA quick_check(1)");
            if (!s.step() || s.column_type(0) != SQLITE_TEXT || s.text(0) != "ok")
                throw Error("Could not verify hosts.db integrity");
        }
        // Only encrypted secrets make a new key harmful, since blobs written under another key
        // could not be decrypted with it; a library without them may get a fresh key.
        bool refuse_missing_key = false;
        if (probe_hosts_schema(*db)) {
            refuse_missing_key = has_encrypted_credentials(*db);
        } else if (has_user_tables(*db)) {
            throw Error(std::string(unsupported_schema_message));
        }
        // The read transaction ends and the read-only handle closes before the refusal is thrown.
        db->exec("ROLLBACK");
        db.reset();
        if (refuse_missing_key) throw Error(std::string(missing_key_message), ErrorKind::vault_key);
    } catch (const Error& e) {
        throw e.wrap("Could not verify safe vault creation");
    }
}

// Only the owner may read the library; an existing file is tightened, never replaced.
void prepare_private_file(const std::filesystem::path& path) {
    // A newly made file already has 0600 and needs nothing more.
    if (create_exclusive(path, 0600)) return;
    struct stat st{};
    // errno still holds EEXIST from the failed create; lstat with S_ISREG skips symlinks and other
    // non-regular files, and only a file this user owns with group or other bits set is narrowed.
    // A failing chmod is ignored.
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        st.st_uid == ::getuid())
        ::chmod(path.c_str(), 0600);
}

} // namespace

// USER is tried before USERNAME; a value that is not valid UTF-8 is skipped, and with neither
// usable the answer is root, matching the schema's default.
std::string default_username(const EnvLookup& lookup) {
    for (const char* name : {"USER", "USERNAME"}) {
        const char* v = lookup(name);
        if (v && is_valid_utf8(v)) return v;
    }
    return "root";
}

std::string default_username() {
    return default_username([](const char* name) -> const char* { return std::getenv(name); });
}


HostProtocol protocol_from_stored(std::string_view text) {
    // Stored texts are nearly always written by us in lower case; skip ICU then.
    for (std::size_t i = 0; i < EnumDecl<HostProtocol>::texts.size(); ++i)
        if (text == EnumDecl<HostProtocol>::texts[i]) return static_cast<HostProtocol>(i);
    // Case-insensitive fallback, e.g. "FTPS" reads as ftps; any other text, empty included, reads
    // as ssh.
    auto lower = to_lower_unicode(text);
    if (lower == "ftp") return HostProtocol::ftp;
    if (lower == "ftps") return HostProtocol::ftps;
    return HostProtocol::ssh;
}

AuthType auth_type_from_stored(std::string_view text) {
    for (std::size_t i = 0; i < EnumDecl<AuthType>::texts.size(); ++i)
        if (text == EnumDecl<AuthType>::texts[i]) return static_cast<AuthType>(i);
    // Same fallback: "Agent" reads as agent, and anything unrecognised reads as password.
    auto lower = to_lower_unicode(text);
    if (lower == "key") return AuthType::key;
    if (lower == "agent") return AuthType::agent;
    if (lower == "interactive") return AuthType::interactive;
    return AuthType::password;
}

// Returns nullopt when the main schema has no object named hosts; throws when hosts exists but is
// not a table, or lacks any base column; otherwise returns the set of its column names.
std::optional<std::set<std::string>> probe_hosts_schema(sql::Db& db) {
    {
        auto s = db.prepare("SELECT type FROM pragma_table_list('hosts') WHERE schema = 'main'");
        if (!s.step()) return std::nullopt;
        if (s.column_type(0) != SQLITE_TEXT || s.text(0) != "table")
            throw Error(std::string(unsupported_schema_message));
    }
    std::set<std::string> columns;
    auto s = db.prepare("PRAGMA table_info(hosts)");
    while (s.step()) columns.insert(s.text(1));
    for (auto c : base_columns)
        if (!columns.count(std::string(c))) throw Error(std::string(unsupported_schema_message));
    return columns;
}

// True when any host row holds an encrypted password or an encrypted passphrase.
bool has_encrypted_credentials(sql::Db& db) {
    auto s = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM hosts WHERE encrypted_password IS NOT NULL OR encrypted_passphrase IS NOT NULL)");
    s.step_row();
    return s.integer(0) != 0;
}

bool has_user_tables(sql::Db& db) {
    // Any schema object whose name does not begin with the seven characters "sqlite_" counts,
    // indexes and views included.
    auto s = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE substr(name, 1, 7) != 'sqlite_')");
    s.step_row();
    return s.integer(0) != 0;
}

std::shared_ptr<HostStore> HostStore::open(const std::filesystem::path& data_dir, WallClock clock) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    // Also succeeds when the directory already exists; only a real failure reaches this throw.
    if (ec) throw Error(ec.message()).wrap("Failed to create app data directory");
    struct stat st{};
    // An existing directory is narrowed to 0700 only when this user owns it and it grants group or
    // other bits; a failed stat or chmod is ignored.
    if (::stat(data_dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::getuid())
        ::chmod(data_dir.c_str(), 0700);

    std::optional<VaultKey> key = read_vault_key(data_dir);
    if (!key) {
        // Throws when hosts.db already holds encrypted secrets, so a new key never replaces one
        // those blobs depend on.
        check_safe_vault_creation(data_dir);
        key = create_vault_key(data_dir);
    }

    const auto db_path = data_dir / "hosts.db";
    // Done before SQLite opens the path, so a database file SQLite would create starts at 0600.
    prepare_private_file(db_path);
    std::unique_ptr<sql::Db> db;
    try {
        // NOMUTEX leaves SQLite's own locking of this connection off; the methods below reach it
        // only through with_lock.
        db = std::make_unique<sql::Db>(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                             SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    } catch (const Error& e) {
        throw e.wrap("Failed to open hosts.db");
    }
    // Up to 5000 ms waiting for another writer, against 500 ms for the read-only check.
    db->busy_timeout(5000);
    // A listing reads every row: with SQLite's 2 MiB default a library of
    // thousands of hosts no longer fits, and each listing reads it from the
    // file again. The cache only grows as far as the file is read.
    db->exec("PRAGMA cache_size = -16384");
    // Schema creation and column additions share one write transaction, so a second opener waits,
    // then finds the columns already added.
    sql::transaction(*db, "BEGIN IMMEDIATE", [&] {
        try {
            db->exec(schema_sql);
        } catch (const Error& e) {
            throw e.wrap("Failed to initialize hosts schema");
        }
        auto columns = probe_hosts_schema(*db);
        if (!columns) throw Error("Missing hosts table");
        // ALTER adds them as nullable columns, so existing rows read NULL there.
        if (!columns->count("folder_id")) db->exec("ALTER TABLE hosts ADD COLUMN folder_id TEXT");
        if (!columns->count("proxy_jump")) db->exec("ALTER TABLE hosts ADD COLUMN proxy_jump TEXT");
    });
    return std::make_shared<HostStore>(std::move(*key), std::move(db), clock);
}

// ---- hosts and folders -------------------------------------------------

std::vector<HostEntry> HostStore::list_hosts() {
    // Returns entries sorted by group, then label.
    return with_lock([](Connection& db) { return query_host_entries(db); });
}

std::vector<HostEntry> HostStore::query_host_entries(Connection& db) {
    // Read in storage order and put in the library's order (group, then
    // label, byte by byte as SQLite's binary collation compares) here:
    // SQLite's sorter copied every row in and out again, which was most of
    // listing ten thousand hosts. Ties keep storage order.
    static const std::string query = "SELECT " + host_entry_columns() + " FROM hosts";
    auto s = db.prepare(query);
    std::vector<HostEntry> read;
    {
        // Sized once: a library of thousands would otherwise move every entry several times.
        auto count = db.prepare("SELECT count(*) FROM hosts");
        count.step_row();
        // Reserves for the count seen by this separate query; the loop still reads every row the
        // SELECT returns.
        read.reserve(static_cast<std::size_t>(count.integer(0)));
    }
    while (s.step()) read_host_entry(s, read.emplace_back());
    // Indices are sorted instead of entries, so stable_sort only moves 32-bit numbers.
    std::vector<std::uint32_t> order(read.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&read](std::uint32_t a, std::uint32_t b) {
        if (int by_group = read[a].group.compare(read[b].group)) return by_group < 0;
        return read[a].label.compare(read[b].label) < 0;
    });
    // Each entry moves once, into its place, along the cycles of the order.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        HostEntry held = std::move(read[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            std::uint32_t from = order[at];
            read[at] = std::move(read[from]);
            order[at] = at;
            at = from;
        }
        read[at] = std::move(held);
        order[at] = at;
    }
    return read;
}

HostEntry HostStore::save_host(const SaveHostPayload& payload) {
    return with_lock([&](Connection& db) { return upsert_host(db, payload); });
}

// Inserts or updates the host by id and returns it re-read. The stored row supplies what the
// payload may leave out: secrets, last connection time, creation time and ProxyJump.
HostEntry HostStore::upsert_host(Connection& db, const SaveHostPayload& p) {
    const std::string now = now_text();
    // A non-empty id that matches no row is inserted under that same id.
    const std::string id = (p.id && !p.id->empty()) ? *p.id : new_uuid_text();

    std::optional<std::vector<std::uint8_t>> stored_password, stored_passphrase;
    std::optional<std::string> stored_last_connected, stored_created, stored_proxy_jump;
    {
        constexpr sql::Columns c({{"encrypted_password"},
                                  {"encrypted_passphrase"},
                                  {"last_connected_at"},
                                  {"created_at"},
                                  {"proxy_jump"}});
        static const std::string query = "SELECT " + c.list() + " FROM hosts WHERE id = :id";
        auto s = db.prepare(query);
        s.bind(":id", id);
        // No row means a new host: every stored value stays nullopt, so secrets start empty and
        // created_at takes now.
        if (s.step()) {
            stored_password = s.optional_blob(c["encrypted_password"]);
            stored_passphrase = s.optional_blob(c["encrypted_passphrase"]);
            stored_last_connected = s.optional_text(c["last_connected_at"]);
            stored_created = s.optional_text(c["created_at"]);
            stored_proxy_jump = s.optional_text(c["proxy_jump"]);
        }
    }

    // A clear flag wins, then a non-empty secret is encrypted, else the stored blob is kept. For
    // example an interactive host sent a new password keeps its stored blob unchanged.
    auto secret_blob = [&](bool clear, const std::optional<std::string>& secret,
                           std::optional<std::vector<std::uint8_t>> stored) -> std::optional<std::vector<std::uint8_t>> {
        if (clear) return std::nullopt;
        if (secret && !secret->empty() && p.auth_type != AuthType::interactive) return encrypt_secret(key_, *secret);
        return stored;
    };
    auto password_blob = secret_blob(p.clear_password.value_or(false), p.password, std::move(stored_password));
    auto passphrase_blob =
        secret_blob(p.clear_passphrase.value_or(false), p.passphrase, std::move(stored_passphrase));

    // An empty or all-space group becomes "Default"; a found folder then replaces it with the
    // folder's name, while a folder id whose lookup fails is still stored.
    std::string group = trimmed(p.group);
    if (group.empty()) group = "Default";
    std::optional<std::string> folder_id;
    if (present_not_blank(p.folder_id)) {
        folder_id = *p.folder_id;
        if (auto name = folder_name(db, *folder_id)) group = *name;
    }

    std::string label = trimmed(p.label);
    // The label falls back to the host: label "  " with host " db1 " stores label "db1".
    if (label.empty()) label = trimmed(p.host);
    const std::string host = trimmed(p.host);
    const std::string username = trimmed(p.username);
    const auto private_key_path = trimmed_or_null(p.private_key_path);
    const auto default_remote_dir = trimmed_or_null(p.default_remote_dir);

    std::optional<std::string> proxy_jump;
    // Non-ssh protocols store NULL, dropping any stored ProxyJump; an ssh payload without one
    // reuses the stored text, normalised again.
    if (p.protocol == HostProtocol::ssh) proxy_jump = normalize_proxy_jump(p.proxy_jump ? p.proxy_jump : stored_proxy_jump);

    const bool ftps_implicit = p.ftps_implicit.value_or(false);
    {
        // The update leaves last_connected_at and created_at out, so an existing row keeps both
        // even though they are bound.
        auto s = db.prepare(
            "INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type, "
            "encrypted_password, private_key_path, encrypted_passphrase, ftps_implicit, default_remote_dir, "
            "proxy_jump, color_tag, last_connected_at, created_at, updated_at) "
            "VALUES (:id, :label, :group_name, :folder_id, :protocol, :host, :port, :username, :auth_type, "
            ":encrypted_password, :private_key_path, :encrypted_passphrase, :ftps_implicit, :default_remote_dir, "
            ":proxy_jump, :color_tag, :last_connected_at, :created_at, :updated_at) "
            "ON CONFLICT(id) DO UPDATE SET label = excluded.label, group_name = excluded.group_name, "
            "folder_id = excluded.folder_id, protocol = excluded.protocol, host = excluded.host, "
            "port = excluded.port, username = excluded.username, auth_type = excluded.auth_type, "
            "encrypted_password = excluded.encrypted_password, private_key_path = excluded.private_key_path, "
            "encrypted_passphrase = excluded.encrypted_passphrase, ftps_implicit = excluded.ftps_implicit, "
            "default_remote_dir = excluded.default_remote_dir, proxy_jump = excluded.proxy_jump, "
            "color_tag = excluded.color_tag, updated_at = excluded.updated_at");
        s.bind(":id", id).bind(":label", label).bind(":group_name", group).bind(":folder_id", folder_id);
        s.bind(":protocol", to_text(p.protocol)).bind(":host", host);
        s.bind(":port", static_cast<std::int64_t>(p.port)).bind(":username", username);
        s.bind(":auth_type", to_text(p.auth_type)).bind_blob(":encrypted_password", password_blob);
        s.bind(":private_key_path", private_key_path).bind_blob(":encrypted_passphrase", passphrase_blob);
        s.bind(":ftps_implicit", static_cast<std::int64_t>(ftps_implicit ? 1 : 0));
        s.bind(":default_remote_dir", default_remote_dir).bind(":proxy_jump", proxy_jump);
        s.bind(":color_tag", p.color_tag).bind(":last_connected_at", stored_last_connected);
        s.bind(":created_at", stored_created ? *stored_created : now).bind(":updated_at", now);
        s.run();
    }

    return read_host_entry(db, id);
}

// An incoming ssh host matches a saved one when label and host agree ignoring ASCII case and
// username and port agree exactly. Unmatched hosts are saved; a match gains the imported ProxyJump
// only when it sits in group "SSH Config" and has none. The result holds only hosts saved or
// updated, all inside one write transaction.
std::vector<HostEntry> HostStore::import_ssh_config_hosts(const std::vector<SaveHostPayload>& hosts) {
    return with_lock([&](Connection& db) {
        return sql::transaction(db, "BEGIN IMMEDIATE", [&] {
            auto saved = query_host_entries(db);
            std::vector<HostEntry> result;
            for (const auto& h : hosts) {
                auto same = std::find_if(saved.begin(), saved.end(), [&](const HostEntry& e) {
                    return e.protocol == HostProtocol::ssh && ascii_lower(e.label) == ascii_lower(h.label) &&
                           ascii_lower(e.host) == ascii_lower(h.host) && e.username == h.username && e.port == h.port;
                });
                if (same == saved.end()) {
                    // Appending the new entry lets a later duplicate in the same import match it
                    // instead of making a second row.
                    saved.push_back(upsert_host(db, h));
                    result.push_back(saved.back());
                    continue;
                }
                if (same->group == "SSH Config" && !same->proxy_jump && h.proxy_jump) {
                    // This path stores the ProxyJump text as imported, without the normalisation
                    // upsert_host applies.
                    db.prepare("UPDATE hosts SET proxy_jump = :proxy_jump, updated_at = :now WHERE id = :id")
                        .bind(":proxy_jump", *h.proxy_jump)
                        .bind(":now", now_text())
                        .bind(":id", same->id)
                        .run();
                    *same = read_host_entry(db, same->id);
                    result.push_back(*same);
                }
            }
            return result;
        });
    });
}

void HostStore::delete_host(const std::string& id) {
    // Host-key pins are keyed by host_port, not host id, so this leaves them in place.
    with_lock([&](Connection& db) { db.prepare("DELETE FROM hosts WHERE id = :id").bind(":id", id).run(); });
}

// Copies the row under a new id, including its folder, ProxyJump and encrypted blobs, which stay
// readable under the same key_; last_connected_at starts NULL.
HostEntry HostStore::duplicate_host(const std::string& id) {
    // Time and id are taken before the lock, keeping the locked section to the database work.
    const std::string now = now_text();
    const std::string new_id = new_uuid_text();
    return with_lock([&](Connection& db) {
        constexpr sql::Columns c({{"label"},
                                  {"group_name"},
                                  {"folder_id"},
                                  {"protocol"},
                                  {"host"},
                                  {"port"},
                                  {"username"},
                                  {"auth_type"},
                                  {"encrypted_password"},
                                  {"private_key_path"},
                                  {"encrypted_passphrase"},
                                  {"ftps_implicit"},
                                  {"default_remote_dir"},
                                  {"color_tag"},
                                  {"proxy_jump"}});
        static const std::string query = "SELECT " + c.list() + " FROM hosts WHERE id = :id";
        auto s = db.prepare(query);
        s.bind(":id", id);
        s.step_row();
        // "web" becomes "web (Copy)"; copying that copy gives "web (Copy) (Copy)".
        const std::string label = s.text(c["label"]) + " (Copy)";
        const std::string group = s.text(c["group_name"]);
        const auto folder_id = s.optional_text(c["folder_id"]);
        const std::string protocol = s.text(c["protocol"]);
        const std::string host = s.text(c["host"]);
        const std::int64_t port = s.integer(c["port"]);
        const std::string username = s.text(c["username"]);
        const std::string auth_type = s.text(c["auth_type"]);
        const auto password = s.optional_blob(c["encrypted_password"]);
        const auto private_key_path = s.optional_text(c["private_key_path"]);
        const auto passphrase = s.optional_blob(c["encrypted_passphrase"]);
        const std::int64_t ftps_implicit = s.integer(c["ftps_implicit"]);
        const auto default_remote_dir = s.optional_text(c["default_remote_dir"]);
        const std::string color_tag = s.text(c["color_tag"]);
        const auto proxy_jump = s.optional_text(c["proxy_jump"]);

        auto ins = db.prepare(
            "INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type, "
            "encrypted_password, private_key_path, encrypted_passphrase, ftps_implicit, default_remote_dir, "
            "color_tag, proxy_jump, last_connected_at, created_at, updated_at) "
            "VALUES (:id, :label, :group_name, :folder_id, :protocol, :host, :port, :username, :auth_type, "
            ":encrypted_password, :private_key_path, :encrypted_passphrase, :ftps_implicit, :default_remote_dir, "
            ":color_tag, :proxy_jump, NULL, :created_at, :updated_at)");
        ins.bind(":id", new_id).bind(":label", label).bind(":group_name", group).bind(":folder_id", folder_id);
        ins.bind(":protocol", protocol).bind(":host", host).bind(":port", port).bind(":username", username);
        ins.bind(":auth_type", auth_type).bind_blob(":encrypted_password", password);
        ins.bind(":private_key_path", private_key_path).bind_blob(":encrypted_passphrase", passphrase);
        ins.bind(":ftps_implicit", ftps_implicit).bind(":default_remote_dir", default_remote_dir);
        ins.bind(":color_tag", color_tag).bind(":proxy_jump", proxy_jump);
        ins.bind(":created_at", now).bind(":updated_at", now);
        ins.run();

        return read_host_entry(db, new_id);
    });
}

std::vector<FolderEntry> HostStore::list_folders() {
    return with_lock([](Connection& db) { return query_folders(db); });
}

FolderEntry HostStore::create_folder(std::string_view name, const std::optional<std::string>& parent_id) {
    const std::string trimmed_name = trimmed(name);
    if (trimmed_name.empty()) throw Error(std::string(folder_name_empty));
    // A blank parent id becomes the top level; the parent is not looked up, so the id is stored as
    // given.
    FolderEntry folder{new_uuid_text(), trimmed_name, present_not_blank(parent_id) ? parent_id : std::nullopt};
    const std::string now = now_text();
    with_lock([&](Connection& db) {
        db.prepare("INSERT INTO folders (id, name, parent_id, sort_order, created_at) "
                   "VALUES (:id, :name, :parent_id, 0, :created_at)")
            .bind(":id", folder.id)
            .bind(":name", folder.name)
            .bind(":parent_id", folder.parent_id)
            .bind(":created_at", now)
            .run();
    });
    return folder;
}

// Hosts in the folder carry its name as group_name, so both tables are updated with the same
// trimmed name.
void HostStore::rename_folder(const std::string& id, std::string_view name) {
    const std::string trimmed_name = trimmed(name);
    if (trimmed_name.empty()) throw Error(std::string(folder_name_empty));
    with_lock([&](Connection& db) {
        db.prepare("UPDATE folders SET name = :name WHERE id = :id").bind(":name", trimmed_name).bind(":id", id).run();
        db.prepare("UPDATE hosts SET group_name = :name WHERE folder_id = :id")
            .bind(":name", trimmed_name)
            .bind(":id", id)
            .run();
    });
}

// Child folders and the folder's hosts move up to its parent (null is the top level) before the
// folder row is removed.
void HostStore::delete_folder(const std::string& id) {
    with_lock([&](Connection& db) {
        std::optional<std::string> parent;
        try {
            auto s = db.prepare("SELECT parent_id FROM folders WHERE id = :id");
            s.bind(":id", id);
            if (s.step()) parent = s.optional_text(0);
        } catch (const Error&) {
            parent.reset(); // an unreadable parent moves the contents to the top level
        }
        db.prepare("UPDATE folders SET parent_id = :parent WHERE parent_id = :id")
            .bind(":parent", parent)
            .bind(":id", id)
            .run();
        // Moved hosts get group_name "Default" whatever the parent is.
        db.prepare("UPDATE hosts SET folder_id = :parent, group_name = 'Default' WHERE folder_id = :id")
            .bind(":parent", parent)
            .bind(":id", id)
            .run();
        db.prepare("DELETE FROM folders WHERE id = :id").bind(":id", id).run();
    });
}

// A blank folder id moves the host to the top level with group "Default"; a found folder lends its
// name as the group, while an unknown id is still stored with "Default".
void HostStore::move_host(const std::string& host_id, const std::optional<std::string>& folder_id) {
    with_lock([&](Connection& db) {
        std::optional<std::string> target;
        std::string group = "Default";
        if (present_not_blank(folder_id)) {
            target = *folder_id;
            if (auto name = folder_name(db, *target)) group = *name;
        }
        db.prepare("UPDATE hosts SET folder_id = :folder_id, group_name = :group_name WHERE id = :id")
            .bind(":folder_id", target)
            .bind(":group_name", group)
            .bind(":id", host_id)
            .run();
    });
}

// Each decrypted secret is wiped with OPENSSL_cleanse when the snapshot is destroyed.
LibrarySnapshot::~LibrarySnapshot() {
    for (auto& s : secrets)
        for (auto* text : {&s.password, &s.passphrase})
            // The whole buffer: a string moved from keeps its short text in place.
            if (*text) OPENSSL_cleanse((*text)->data(), (*text)->capacity());
}

// One read transaction, so folders, hosts and secrets come from a single state of the file;
// secrets[i] belongs to hosts[i].
LibrarySnapshot HostStore::snapshot() {
    return with_lock([&](Connection& db) {
        return sql::transaction(db, "BEGIN DEFERRED", [&] {
            LibrarySnapshot out;
            out.folders = query_folders(db);
            out.hosts = query_host_entries(db);
            out.secrets.resize(out.hosts.size());
            for (std::size_t i = 0; i < out.hosts.size(); ++i) {
                // The host's own profile: a jump host's fault must not cost it its secrets.
                try {
                    // Only the host's own secrets are taken from the profile; the ProxyJump text
                    // in .second is not used.
                    auto profile = read_connection_profile(db, key_, out.hosts[i].id).first;
                    out.secrets[i] = {std::move(profile.password), std::move(profile.passphrase)};
                } catch (const Error&) {
                }
            }
            return out;
        });
    });
}

// pick sees the current hosts and answers one flag per profile, by index; profiles past the flags'
// length are skipped. For 3 profiles and flags {true, false}, only profile 0 is saved and 1 is
// returned. All saves share the write transaction pick's listing came from.
std::size_t HostStore::apply_import(const std::vector<SaveHostPayload>& profiles,
                                    const std::function<std::vector<bool>(const std::vector<HostEntry>&)>& pick) {
    return with_lock([&](Connection& db) {
        return sql::transaction(db, "BEGIN IMMEDIATE", [&] {
            const auto chosen = pick(query_host_entries(db));
            std::size_t saved = 0;
            for (std::size_t i = 0; i < profiles.size() && i < chosen.size(); ++i) {
                if (!chosen[i]) continue;
                upsert_host(db, profiles[i]);
                ++saved;
            }
            return saved;
        });
    });
}

// ---- host-key pins, SSH preferences, routes: each its own module, under the store lock

std::optional<std::string> HostStore::trusted_fingerprint(std::string_view host_port) {
    // All three pin methods normalise the same way, so reads, pins and removals land on one key.
    const std::string key = normalize_host_port(host_port);
    return with_lock([&](Connection& db) { return pinned_fingerprint(db, key); });
}

void HostStore::trust_host_key(std::string_view host_port, const std::string& algorithm,
                               const std::string& fingerprint) {
    // now is taken before the lock, as trusted_at for a first pin.
    const std::string now = now_text();
    const std::string key = normalize_host_port(host_port);
    with_lock([&](Connection& db) { pin_host_key(db, key, algorithm, fingerprint, now); });
}

void HostStore::forget_host_key(std::string_view host_port) {
    const std::string key = normalize_host_port(host_port);
    with_lock([&](Connection& db) { unpin_host_key(db, key); });
}

SshPreferences HostStore::ssh_preferences() {
    return with_lock([](Connection& db) { return read_ssh_preferences(db); });
}

SshPreferences HostStore::save_ssh_preferences(std::uint16_t keepalive, std::uint16_t connect_timeout) {
    // Validated before the lock; the validated values are both what is written and what is
    // returned.
    auto prefs = validate_ssh_preferences(keepalive, connect_timeout);
    with_lock([&](Connection& db) { write_ssh_preferences(db, prefs); });
    return prefs;
}

ConnectionRoute HostStore::load_connection_route(const std::string& id) {
    // key_ lets the route module decrypt the stored secrets of the host and its jump hosts.
    return with_lock([&](Connection& db) { return read_connection_route(db, key_, id); });
}

void HostStore::touch_last_connected(const std::string& id) {
    const std::string now = now_text();
    with_lock([&](Connection& db) {
        // An unknown id updates no row.
        db.prepare("UPDATE hosts SET last_connected_at = :now WHERE id = :id").bind(":now", now).bind(":id", id).run();
    });
}

} // namespace brackwen::storage
