/*
 * Checks HostStore::open on its data directory. A fresh open creates hosts.db and a 32-byte
 * vault.key with private permissions, and reopening later tightens loose permissions. Older hosts
 * schemas are migrated, while unsupported schemas and garbage files are refused with neither file
 * altered. A missing key is recreated only when no secret is stored. Any fault inside an operation
 * poisons the store's lock. Helpers open hosts.db directly through sql::Db to set up or inspect
 * state, and open_failure flattens the thrown Error into its message, chain and vault_key flag.
 */
#include "storage/host_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brackwen::storage {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An older hosts layout with neither folder_id nor proxy_jump.
constexpr const char* old_hosts_table = R"sql(
CREATE TABLE hosts (
    id TEXT PRIMARY KEY, label TEXT NOT NULL, group_name TEXT NOT NULL DEFAULT 'Default',
    protocol TEXT NOT NULL DEFAULT 'ssh', host TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 22,
    username TEXT NOT NULL DEFAULT 'root', auth_type TEXT NOT NULL DEFAULT 'password',
    encrypted_password BLOB, private_key_path TEXT, encrypted_passphrase BLOB,
    ftps_implicit INTEGER NOT NULL DEFAULT 0, default_remote_dir TEXT,
    color_tag TEXT NOT NULL DEFAULT '#38bdf8', last_connected_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
)sql";

void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
    sql::Db db(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec(sql.c_str());
}

std::string columns_of_hosts(const std::filesystem::path& db_path) {
    sql::Db db(db_path.string(), SQLITE_OPEN_READONLY);
    auto s = db.prepare("SELECT group_concat(name, ',') FROM pragma_table_info('hosts')");
    s.step_row();
    return s.text(0);
}

struct OpenFailure {
    std::string message;
    std::vector<std::string> chain;
    bool vault_key = false;
};

OpenFailure open_failure(const std::filesystem::path& dir) {
    try {
        HostStore::open(dir);
    } catch (const Error& e) {
        return {e.message(), e.chain(), e.is(ErrorKind::vault_key)};
    }
    return {"<opened>", {}, false};
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    // A missing path reads as 0.
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Keeps only the permission bits.
    return st.st_mode & 0777;
}

TEST(HostStoreOpenTest, FreshOpenCreatesPrivateFilesAndReopenKeepsTheKey) {
    TempDir tmp;
    // The nested parents do not exist yet and must be created.
    const auto dir = tmp / "a/b/com.tarnfield.client";
    auto store = HostStore::open(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "vault.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "hosts.db"), 0600u);
    // The new columns are folder_id and proxy_jump, listed where they fall in the full order.
    EXPECT_EQ(columns_of_hosts(dir / "hosts.db"),
              "id,label,group_name,folder_id,protocol,host,port,username,auth_type,encrypted_password,"
              "private_key_path,encrypted_passphrase,ftps_implicit,default_remote_dir,proxy_jump,color_tag,"
              "last_connected_at,created_at,updated_at");

    SaveHostPayload p;
    p.label = "web";
    p.host = "web.example";
    p.port = 22;
    p.username = "root";
    p.password = "pw";
    auto saved = store->save_host(p);
    // The key must survive a reopen byte for byte, or the stored password could not be read back.
    const auto key = read_file(dir / "vault.key");
    store.reset();

    auto again = HostStore::open(dir);
    EXPECT_EQ(read_file(dir / "vault.key"), key);
    EXPECT_EQ(again->load_connection_route(saved.id).password, "pw");
}

TEST(HostStoreOpenTest, ExistingFilesOpenToOthersAreTightened) {
    TempDir tmp;
    const auto dir = tmp / "data";
    HostStore::open(dir).reset();
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "hosts.db").c_str(), 0644);
    ::chmod((dir / "vault.key").c_str(), 0644);
    HostStore::open(dir).reset();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "vault.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "hosts.db"), 0600u);
}

TEST(HostStoreOpenTest, OldSchemaGainsTheNewColumnsAndKeepsItsRows) {
    TempDir tmp;
    // A single row that relies on the old defaults for every other column.
    run_sql(tmp / "hosts.db", std::string(old_hosts_table) +
                                  "INSERT INTO hosts (id, label, host, created_at, updated_at) "
                                  "VALUES ('h1', 'old', 'old.example', 't', 't');");
    auto store = HostStore::open(tmp.path());
    auto hosts = store->list_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].label, "old");
    EXPECT_EQ(hosts[0].folder_id, std::nullopt);
    EXPECT_EQ(hosts[0].proxy_jump, std::nullopt);
    auto cols = columns_of_hosts(tmp / "hosts.db");
    EXPECT_NE(cols.find("folder_id"), std::string::npos);
    EXPECT_NE(cols.find("proxy_jump"), std::string::npos);
}

TEST(HostStoreOpenTest, UnsupportedSchemasAndGarbageAreStorageFailures) {
    struct Case {
        std::string name;
        std::string sql;       // run on hosts.db first (empty: garbage bytes instead)
        bool with_key;
        std::string expected;  // outermost message
    };
    std::string no_color_tag = old_hosts_table;
    // Removes the color_tag column from the old layout.
    no_color_tag.replace(no_color_tag.find("color_tag TEXT NOT NULL DEFAULT '#38bdf8',"),
                         std::string("color_tag TEXT NOT NULL DEFAULT '#38bdf8',").size(), "");
    const std::vector<Case> cases = {
        {"hosts without color_tag, key present", no_color_tag, true, "Unsupported hosts.db schema"},
        {"hosts is a view", "CREATE TABLE t(x); CREATE VIEW hosts AS SELECT x FROM t;", true,
         "Unsupported hosts.db schema"},
        {"unrelated table, no key", "CREATE TABLE notes(x);", false, "Could not verify safe vault creation"},
        {"garbage file, key present", "", true, "file is not a database"},
        {"garbage file, no key", "", false, "Could not verify safe vault creation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        if (c.sql.empty())
            write_file(tmp / "hosts.db", std::string(4096, 'x'));
        else
            run_sql(tmp / "hosts.db", c.sql);
        if (c.with_key) write_file(tmp / "vault.key", std::string(32, 'k'));
        const auto db_before = read_file(tmp / "hosts.db");
        auto f = open_failure(tmp.path());
        EXPECT_EQ(f.message, c.expected);
        EXPECT_FALSE(f.vault_key);
        // A refused open leaves hosts.db unchanged byte for byte.
        EXPECT_EQ(read_file(tmp / "hosts.db"), db_before);
        if (!c.with_key) {
            EXPECT_FALSE(std::filesystem::exists(tmp / "vault.key"));
        }
    }
    // The no-key refusal names its cause below the outer message.
    TempDir tmp;
    run_sql(tmp / "hosts.db", "CREATE TABLE notes(x);");
    EXPECT_EQ(open_failure(tmp.path()).chain,
              (std::vector<std::string>{"Could not verify safe vault creation", "Unsupported hosts.db schema"}));
}

TEST(HostStoreOpenTest, KeyOfWrongLengthIsAVaultKeyFailureAndStaysUntouched) {
    // 4u << 20 is 4 MiB. Every length here differs from 32.
    for (std::size_t n : {0u, 31u, 33u, 4u << 20}) {
        SCOPED_TRACE(n);
        TempDir tmp;
        write_file(tmp / "vault.key", std::string(n, 'k'));
        auto f = open_failure(tmp.path());
        EXPECT_EQ(f.message, "Invalid vault.key length");
        EXPECT_TRUE(f.vault_key);
        // A rejected key file is left as it was.
        EXPECT_EQ(read_file(tmp / "vault.key").size(), n);
    }
}

TEST(HostStoreOpenTest, MissingKeyIsRecreatedOnlyWhenNoSecretIsStored) {
    TempDir tmp;
    {
        auto store = HostStore::open(tmp.path());
        SaveHostPayload p;
        p.label = "plain";
        p.host = "h";
        p.username = "u";
        // No password is given, so no secret is stored.
        store->save_host(p);
    }
    std::filesystem::remove(tmp / "vault.key");
    {
        auto store = HostStore::open(tmp.path());
        EXPECT_EQ(store->list_hosts().size(), 1u);
        // Recreated because the database held no secret.
        EXPECT_EQ(read_file(tmp / "vault.key").size(), 32u);
        SaveHostPayload p;
        p.label = "key-only";
        p.host = "k";
        p.username = "u";
        p.auth_type = AuthType::key;
        // The passphrase is stored as a secret, so the key can no longer be recreated.
        p.passphrase = "phrase";
        store->save_host(p);
    }
    std::filesystem::remove(tmp / "vault.key");
    const auto db_before = read_file(tmp / "hosts.db");
    auto f = open_failure(tmp.path());
    EXPECT_EQ(f.chain, (std::vector<std::string>{"Could not verify safe vault creation",
                                                  "vault.key is missing for encrypted credentials"}));
    EXPECT_TRUE(f.vault_key);
    EXPECT_FALSE(std::filesystem::exists(tmp / "vault.key"));
    EXPECT_EQ(read_file(tmp / "hosts.db"), db_before);
}

TEST(HostStoreOpenTest, EmptyDatabaseWithoutKeyIsAccepted) {
    TempDir tmp;
    // A zero-byte file is opened as a new, empty database.
    write_file(tmp / "hosts.db", "");
    auto store = HostStore::open(tmp.path());
    EXPECT_TRUE(store->list_hosts().empty());
    EXPECT_EQ(read_file(tmp / "vault.key").size(), 32u);
}

TEST(HostStoreOpenTest, AFaultInsideAnOperationPoisonsTheLockForGood) {
    TempDir tmp;
    auto store = HostStore::open(tmp.path());
    // An expected failure does not poison.
    EXPECT_THROW(store->duplicate_host("nope"), Error);
    EXPECT_NO_THROW(store->list_hosts());

    // The import callback throws a non-Error exception from inside the operation.
    auto fault = [](const std::vector<HostEntry>&) -> std::vector<bool> { throw std::logic_error("fault"); };
    EXPECT_THROW(store->apply_import({}, fault), std::logic_error);
    // Repeated twice to show the poison persists.
    for (int i = 0; i < 2; ++i) {
        try {
            store->list_folders();
            ADD_FAILURE() << "expected the poisoned text";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "DB mutex poisoned");
        }
    }
    // Writes are refused as well once the lock is poisoned.
    EXPECT_THROW(store->save_ssh_preferences(15, 15), Error);
}

} // namespace
} // namespace brackwen::storage
