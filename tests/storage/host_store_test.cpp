/*
 * Exercises HostStore against a real database file in a temporary directory, with the store's
 * clock replaced by a function that returns a settable instant so stored timestamps can be
 * predicted. Each fixture test opens a fresh store in SetUp. The helpers then read or change
 * columns through a separate sqlite connection, so the checks see what was persisted and not only
 * what the store returned. The tests cover the rules that keep, replace or clear secrets, trimming
 * of fields, ProxyJump per protocol, folder trees, listing order and lenient enum reading,
 * duplication, host key pinning and SSH interval preferences, and the free function
 * default_username is checked on its own.
 */
#include "storage/host_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace brackwen::storage {
namespace {

// Fixed base instant for the clock. Tests that need time to pass add to fixed_now, and SetUp puts
// it back here because fixed_now lives at namespace scope and would otherwise carry one test's
// offset into the next.
const auto start_time = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
std::chrono::system_clock::time_point fixed_now = start_time;
// Given to HostStore::open as its time source. It returns whatever fixed_now holds at the moment
// of the call, so moving fixed_now before a save decides that save's timestamps.
std::chrono::system_clock::time_point test_clock() { return fixed_now; }

class HostStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before opening, because an earlier test may have advanced the shared clock.
        fixed_now = start_time;
        // The TempDir member is new for each fixture instance, so every test starts from a store
        // with no rows of its own.
        store = HostStore::open(dir.path(), &test_clock);
    }

    // Builds a minimal payload that callers then adjust per case: empty group, port 22, user root
    // and a fixed colour tag. No id is set, so saving it creates a row.
    static SaveHostPayload payload(std::string label, std::string host = "h.example") {
        SaveHostPayload p;
        p.label = std::move(label);
        p.group = "";
        p.host = std::move(host);
        p.port = 22;
        p.username = "root";
        p.color_tag = "#38bdf8";
        return p;
    }

    // Columns as stored, read through a second connection.
    std::string column(const std::string& id, const std::string& name) {
        // A second, read-only connection only sees data that has been written to the file. A value
        // found here therefore proves the store stored it.
        sql::Db db((dir / "hosts.db").string(), SQLITE_OPEN_READONLY);
        // quote() returns the SQL literal text, so NULL comes back as the word NULL and text comes
        // back wrapped in single quotes. The expected strings in the tests are written in that
        // form.
        auto s = db.prepare("SELECT quote(" + name + ") FROM hosts WHERE id = :id");
        s.bind(":id", id);
        s.step_row();
        return s.text(0);
    }

    // Writes through its own read-write connection to plant values the store API would not
    // produce, such as differently cased enum text or arbitrary timestamps.
    void exec(const std::string& sql) {
        sql::Db db((dir / "hosts.db").string(), SQLITE_OPEN_READWRITE);
        db.exec(sql.c_str());
    }

    // Declared before store, so it is built first and destroyed after the store that keeps its
    // database inside it.
    testing::TempDir dir;
    std::shared_ptr<HostStore> store;
};

TEST_F(HostStoreTest, SecretsAreKeptReplacedOrClearedByTheSaveRules) {
    struct Step {
        std::string name;
        AuthType auth;
        std::optional<std::string> password;
        std::optional<bool> clear;
        std::optional<std::string> expected; // the password the route opens afterwards
    };
    // The steps run in order against one row, so each expectation depends on what earlier steps
    // left behind. For example, an empty password with clear=false still opens with 'one'.
    // Switching to interactive with 'three' gives a route without a password but keeps the blob,
    // and returning to password auth with no value shows 'two', so 'three' was never stored.
    const std::vector<Step> steps = {
        {"first password", AuthType::password, "one", std::nullopt, "one"},
        {"absent keeps", AuthType::password, std::nullopt, std::nullopt, "one"},
        {"empty keeps", AuthType::password, "", false, "one"},
        {"blank is a password", AuthType::password, " ", std::nullopt, " "},
        {"new replaces", AuthType::password, "two", std::nullopt, "two"},
        {"interactive keeps the blob", AuthType::interactive, "three", std::nullopt, std::nullopt},
        {"back to password shows the kept blob", AuthType::password, std::nullopt, std::nullopt, "two"},
        {"clear wins over a new value", AuthType::password, "four", true, std::nullopt},
        {"after clearing nothing is stored", AuthType::password, std::nullopt, std::nullopt, std::nullopt},
    };
    // Empty on the first step, so the first save creates the row. Every later step updates it
    // through the returned id.
    std::optional<std::string> id;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto p = payload("web");
        p.id = id;
        p.auth_type = s.auth;
        p.password = s.password;
        p.clear_password = s.clear;
        auto entry = store->save_host(p);
        id = entry.id;
        // The stored column is checked on its own, so the returned has_password flag has to agree
        // with whether the encrypted blob is non-NULL in the file.
        const bool blob_stored = column(entry.id, "encrypted_password") != "NULL";
        EXPECT_EQ(entry.has_password, blob_stored);
        auto route = store->load_connection_route(entry.id);
        EXPECT_EQ(route.password, s.expected);
        // Under interactive auth the route carries no password, yet the blob saved earlier must
        // stay in the row.
        if (s.auth == AuthType::interactive) {
            EXPECT_TRUE(blob_stored);
        }
    }
    // The passphrase follows the same rule with its own flag.
    auto p = payload("web");
    p.id = id;
    p.auth_type = AuthType::key;
    p.passphrase = "phrase";
    EXPECT_TRUE(store->save_host(p).has_passphrase);
    p.passphrase.reset();
    // clear_password with no passphrase given leaves the passphrase in place, because the two
    // clear flags act separately.
    p.clear_password = true;
    EXPECT_TRUE(store->save_host(p).has_passphrase);
    p.clear_passphrase = true;
    // Only clear_passphrase removes it. The column check below confirms the row changed and not
    // just the returned flag.
    auto cleared = store->save_host(p);
    EXPECT_FALSE(cleared.has_passphrase);
    EXPECT_EQ(column(cleared.id, "encrypted_passphrase"), "NULL");
}

TEST_F(HostStoreTest, SavedSecretsNeverReachTheFileInClear) {
    auto p = payload("web");
    // Distinctive values, so the byte search below cannot match something else by chance.
    p.password = "pw-Zq81-unique";
    p.auth_type = AuthType::password;
    auto id = store->save_host(p).id;
    auto k = payload("key");
    k.auth_type = AuthType::key;
    k.private_key_path = "/home/u/.ssh/id";
    k.passphrase = "phrase-Xv42-unique";
    store->save_host(k);
    // The duplicate adds a second row that carries the copied password blob, which must not expose
    // the secret either.
    store->duplicate_host(id);
    store.reset(); // closes the connection, so everything is in the main file
    const auto bytes = testing::read_file(dir / "hosts.db");
    EXPECT_EQ(bytes.find("pw-Zq81-unique"), std::string::npos);
    EXPECT_EQ(bytes.find("phrase-Xv42-unique"), std::string::npos);
    EXPECT_NE(bytes.find("/home/u/.ssh/id"), std::string::npos); // the file does hold the rows
}

// Blank label falls back to the trimmed host, a blank group becomes Default and a blank key path
// becomes absent. The colour tag is kept exactly as given, blank included.
TEST_F(HostStoreTest, SaveNormalisesFieldsAndKeepsTimes) {
    auto p = payload("  ", "  host.example ");
    p.username = " admin ";
    p.group = "  ";
    p.private_key_path = "   ";
    p.default_remote_dir = " /srv ";
    p.color_tag = " ";
    auto e = store->save_host(p);
    EXPECT_EQ(e.label, "host.example");
    EXPECT_EQ(e.host, "host.example");
    EXPECT_EQ(e.username, "admin");
    EXPECT_EQ(e.group, "Default");
    EXPECT_EQ(e.private_key_path, std::nullopt);
    EXPECT_EQ(e.default_remote_dir, "/srv");
    EXPECT_EQ(e.color_tag, " ");
    // No time has passed, so created_at is start_time in whole seconds with a +00:00 offset.
    EXPECT_EQ(column(e.id, "created_at"), "'2023-11-14T22:13:20+00:00'");

    // Planted sentinel values that the store would never write itself. The next save has to keep
    // both of them.
    exec("UPDATE hosts SET last_connected_at = 'then', created_at = 'first'");
    // 1.5 s later updated_at moves one second on and gains a .500 part, whereas the whole-second
    // created_at above had no fraction.
    fixed_now += std::chrono::milliseconds(1500);
    p.id = e.id;
    auto again = store->save_host(p);
    EXPECT_EQ(again.last_connected_at, "then");
    EXPECT_EQ(column(e.id, "created_at"), "'first'");
    EXPECT_EQ(column(e.id, "updated_at"), "'2023-11-14T22:13:21.500+00:00'");

    // An id that is not yet stored creates a row with exactly that id.
    p.id = " custom ";
    // Unlike the other fields, the id keeps its surrounding blanks.
    EXPECT_EQ(store->save_host(p).id, " custom ");
}

TEST_F(HostStoreTest, ProxyJumpIsKeptClearedOrDroppedPerProtocol) {
    auto p = payload("t");
    // Blanks around each hop are dropped but the list stays comma-joined, so ' a , b ' is stored
    // as 'a,b'.
    p.proxy_jump = " a , b ";
    auto e = store->save_host(p);
    EXPECT_EQ(e.proxy_jump, "a,b");
    p.id = e.id;
    // An absent value on update keeps the stored jump. An empty string, tried further down, clears
    // it.
    p.proxy_jump.reset();
    EXPECT_EQ(store->save_host(p).proxy_jump, "a,b");
    // An empty hop is invalid. The column check after the catch shows the failed save left the
    // stored 'a,b' untouched.
    p.proxy_jump = "a,,b";
    try {
        store->save_host(p);
        ADD_FAILURE();
    } catch (const Error& err) {
        EXPECT_EQ(err.message(), "Invalid ProxyJump. Use an SSH alias or [user@]host[:port].");
    }
    EXPECT_EQ(column(e.id, "proxy_jump"), "'a,b'");
    p.proxy_jump = "";
    EXPECT_EQ(store->save_host(p).proxy_jump, std::nullopt);
    p.proxy_jump = "x";
    store->save_host(p);
    // For FTP the jump is dropped even when one is supplied, and the 'x' stored by the previous
    // save is cleared too.
    p.protocol = HostProtocol::ftp;
    p.proxy_jump = "y";
    EXPECT_EQ(store->save_host(p).proxy_jump, std::nullopt);
    EXPECT_EQ(column(e.id, "proxy_jump"), "NULL");
}

TEST_F(HostStoreTest, FoldersNameTheGroupAndDeletingMovesContentsUp) {
    auto a = store->create_folder(" A ", std::nullopt);
    EXPECT_EQ(a.name, "A");
    auto b = store->create_folder("B", a.id);
    auto c = store->create_folder("C", b.id);
    // A blank parent id is treated as no parent, so the folder is placed at the top level.
    auto top = store->create_folder("Top", std::string("  "));
    EXPECT_EQ(top.parent_id, std::nullopt);

    auto p = payload("in-b");
    p.folder_id = b.id;
    // When a known folder is set, the group is taken from the folder's name and the group given in
    // the payload is ignored.
    p.group = "ignored";
    auto host = store->save_host(p);
    EXPECT_EQ(host.group, "B");

    // Renaming trims the new name and changes the group of hosts already in that folder, as
    // list_hosts shows.
    store->rename_folder(b.id, " Bee ");
    EXPECT_EQ(store->list_hosts()[0].group, "Bee");

    // Deleting B moves its child folder C and its host up to B's parent A. The host's group then
    // becomes Default, not A.
    store->delete_folder(b.id);
    auto folders = store->list_folders();
    // Searches the folders vector captured by reference, so it always sees the list most recently
    // assigned to folders.
    auto find = [&](const std::string& id) {
        return *std::find_if(folders.begin(), folders.end(), [&](auto& f) { return f.id == id; });
    };
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_EQ(find(c.id).parent_id, a.id);
    auto moved = store->list_hosts()[0];
    EXPECT_EQ(moved.folder_id, a.id);
    EXPECT_EQ(moved.group, "Default");

    // Deleting a top-level folder moves its contents to the root, so both the host's folder_id and
    // C's parent become absent.
    store->delete_folder(a.id);
    EXPECT_EQ(store->list_hosts()[0].folder_id, std::nullopt);
    folders = store->list_folders();
    EXPECT_EQ(find(c.id).parent_id, std::nullopt);

    // Moving into a known folder takes that folder's name as the group. A folder id that does not
    // exist is stored as given, and the group falls back to Default.
    store->move_host(host.id, c.id);
    EXPECT_EQ(store->list_hosts()[0].group, "C");
    store->move_host(host.id, std::string("missing-folder"));
    EXPECT_EQ(store->list_hosts()[0].folder_id, "missing-folder");
    EXPECT_EQ(store->list_hosts()[0].group, "Default");

    // An unknown folder id on save is stored as given with the trimmed group.
    auto q = payload("elsewhere");
    q.folder_id = "ghost";
    q.group = " Team ";
    auto ghost = store->save_host(q);
    EXPECT_EQ(ghost.folder_id, "ghost");
    EXPECT_EQ(ghost.group, "Team");

    // Empty and all-blank names are refused both when creating and when renaming.
    for (std::string bad : {"", "  "}) {
        EXPECT_THROW(store->create_folder(bad, std::nullopt), Error);
        EXPECT_THROW(store->rename_folder(c.id, bad), Error);
    }
}

TEST_F(HostStoreTest, ListingsOrderAndTolerantEnumReading) {
    store->create_folder("b", std::nullopt);
    store->create_folder("A", std::nullopt);
    store->create_folder("a", std::nullopt);
    std::vector<std::string> names;
    for (auto& f : store->list_folders()) names.push_back(f.name);
    // The expected order agrees with plain byte-wise comparison, which puts A before a and a
    // before b.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));

    for (auto label : {"web", "Web", "api"}) store->save_host(payload(label));
    // Plants enum text the store does not write. Differently cased names read as the matching
    // value, while empty or unknown text falls back to ssh for protocol and password for auth. The
    // port 67758 reads back as 2222, which is that number minus 65536.
    exec("UPDATE hosts SET protocol = 'SSH', auth_type = 'KEY' WHERE label = 'web';"
         "UPDATE hosts SET protocol = 'Ftps', auth_type = '' WHERE label = 'Web';"
         "UPDATE hosts SET protocol = 'gopher', auth_type = 'Interactive', port = 65536 + 2222 WHERE label = 'api';");
    auto hosts = store->list_hosts();
    // Stops the test before the indexing below if the row count is wrong.
    ASSERT_EQ(hosts.size(), 3u);
    // In byte order 'Web' comes before 'api', and 'api' before 'web'.
    EXPECT_EQ(hosts[0].label, "Web");
    EXPECT_EQ(hosts[0].protocol, HostProtocol::ftps);
    EXPECT_EQ(hosts[0].auth_type, AuthType::password);
    EXPECT_EQ(hosts[1].label, "api");
    EXPECT_EQ(hosts[1].protocol, HostProtocol::ssh);
    EXPECT_EQ(hosts[1].auth_type, AuthType::interactive);
    EXPECT_EQ(hosts[1].port, 2222);
    EXPECT_EQ(hosts[2].auth_type, AuthType::key);
}

TEST_F(HostStoreTest, DuplicateCopiesEverythingButIdentityAndTimes) {
    auto p = payload("web");
    p.password = "pw";
    auto e = store->save_host(p);
    // Sets last_connected_at so the test can show the copy does not inherit it.
    store->touch_last_connected(e.id);
    EXPECT_TRUE(store->list_hosts()[0].last_connected_at);
    // Non-canonical protocol text is planted to show that duplication copies the raw column rather
    // than writing it back in canonical form.
    exec("UPDATE hosts SET protocol = 'SSH'");
    auto copy = store->duplicate_host(e.id);
    EXPECT_NE(copy.id, e.id);
    EXPECT_EQ(copy.label, "web (Copy)");
    EXPECT_TRUE(copy.has_password);
    EXPECT_EQ(copy.last_connected_at, std::nullopt);
    EXPECT_EQ(column(copy.id, "protocol"), "'SSH'");
    // The blob is identical in both rows and still opens for the copy's id, so the copy's password
    // works without being encrypted again.
    EXPECT_EQ(column(copy.id, "encrypted_password"), column(e.id, "encrypted_password"));
    EXPECT_EQ(store->load_connection_route(copy.id).password, "pw");
    // Duplicating an unknown id throws, while deleting an unknown id further down passes without
    // error.
    EXPECT_THROW(store->duplicate_host("unknown"), Error);

    store->delete_host(copy.id);
    store->delete_host("unknown");
    EXPECT_EQ(store->list_hosts().size(), 1u);
}

TEST_F(HostStoreTest, TrustedKeysPinOnceAndRefuseAChangedKey) {
    store->trust_host_key("h:22", "ssh-ed25519", "SHA256:abc");
    fixed_now += std::chrono::seconds(5);
    // Trusting the same fingerprint again under another algorithm is accepted but changes nothing:
    // there is still one row, with the first algorithm and the first trust time.
    store->trust_host_key("h:22", "ssh-rsa", "SHA256:abc");
    {
        sql::Db db((dir / "hosts.db").string(), SQLITE_OPEN_READONLY);
        auto s = db.prepare("SELECT count(*), algorithm, trusted_at FROM trusted_host_keys");
        s.step_row();
        EXPECT_EQ(s.integer(0), 1);
        EXPECT_EQ(s.text(1), "ssh-ed25519");
        EXPECT_EQ(s.text(2), "2023-11-14T22:13:20+00:00");
    }
    try {
        // Fingerprints are compared case-sensitively, so 'SHA256:ABC' counts as a different key
        // and is refused while 'SHA256:abc' is pinned.
        store->trust_host_key("h:22", "ssh-ed25519", "SHA256:ABC");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "Host key already pinned for h:22 (SHA256:abc). Reset the trusted key explicitly before replacing it.");
    }
    // Forgetting twice is accepted. After that, the new fingerprint can be pinned.
    store->forget_host_key("h:22");
    store->forget_host_key("h:22");
    store->trust_host_key("h:22", "ssh-ed25519", "SHA256:ABC");
    EXPECT_EQ(store->trusted_fingerprint("h:22"), "SHA256:ABC");

    // Bracketed IPv6 keys are stored without their brackets, whichever form the caller uses.
    store->trust_host_key("[::1]:2222", "ssh-ed25519", "SHA256:v6");
    EXPECT_EQ(store->trusted_fingerprint("::1:2222"), "SHA256:v6");
    // host_port_key given a bracketed host leads to the same stored entry as the unbracketed form.
    EXPECT_EQ(store->trusted_fingerprint(host_port_key("[::1]", 2222)), "SHA256:v6");
    store->forget_host_key("[::1]:2222");
    EXPECT_EQ(store->trusted_fingerprint("::1:2222"), std::nullopt);
}

TEST_F(HostStoreTest, SshPreferencesDefaultValidateAndReset) {
    // With nothing stored, both intervals read as 15, and the count below shows that reading did
    // not insert a row.
    auto prefs = store->ssh_preferences();
    EXPECT_EQ(prefs.keepalive_seconds, 15);
    EXPECT_EQ(prefs.connect_timeout_seconds, 15);
    {
        sql::Db db((dir / "hosts.db").string(), SQLITE_OPEN_READONLY);
        auto s = db.prepare("SELECT count(*) FROM ssh_preferences");
        s.step_row();
        EXPECT_EQ(s.integer(0), 0);
    }
    // A rejected pair of values leaves the 60/10 saved just before in place.
    store->save_ssh_preferences(60, 10);
    try {
        store->save_ssh_preferences(15, 45);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Choose 10, 15, 30, or 60 seconds for SSH intervals");
    }
    prefs = store->ssh_preferences();
    EXPECT_EQ(prefs.keepalive_seconds, 60);
    EXPECT_EQ(prefs.connect_timeout_seconds, 10);

    // 20 is not an allowed value, so reading falls back to the defaults for both fields, including
    // keepalive, even though 30 on its own is allowed.
    exec("UPDATE ssh_preferences SET keepalive_seconds = 30, connect_timeout_seconds = 20");
    prefs = store->ssh_preferences();
    EXPECT_EQ(prefs.keepalive_seconds, 15);
    EXPECT_EQ(prefs.connect_timeout_seconds, 15);

    // Text that is not a number is an error on read, not a fallback to defaults.
    exec("UPDATE ssh_preferences SET keepalive_seconds = 'often'");
    try {
        store->ssh_preferences();
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Failed to read SSH preferences");
    }
}

TEST(DefaultUsernameTest, UserThenUsernameThenRootOnlyForValidText) {
    using Value = std::optional<std::string>;
    const Value unset;
    const Value empty = "";
    const Value invalid = "\xFF\xFE";
    struct Case {
        Value user;
        Value username;
        std::string expected;
    };
    // Order: USER if it is valid text, even when empty, then USERNAME if it is valid, else root.
    // An invalid USER does not block a valid USERNAME, so {invalid, 'bob'} gives 'bob', while
    // {empty, 'bob'} gives the empty USER.
    const Case cases[] = {
        {"alice", "bob", "alice"},  {"alice", unset, "alice"},   {"alice", invalid, "alice"},
        {empty, "bob", ""},         {empty, unset, ""},          {empty, invalid, ""},
        {invalid, "bob", "bob"},    {invalid, empty, ""},        {invalid, invalid, "root"},
        {invalid, unset, "root"},   {unset, "bob", "bob"},       {unset, empty, ""},
        {unset, invalid, "root"},   {unset, unset, "root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "USER=" << ::testing::PrintToString(c.user)
                                          << " USERNAME=" << ::testing::PrintToString(c.username));
        // Answers USER from c.user and any other name from c.username, returning null for unset
        // values so that default_username sees a missing variable.
        auto lookup = [&c](const char* name) -> const char* {
            const Value& v = std::string_view(name) == "USER" ? c.user : c.username;
            return v ? v->c_str() : nullptr;
        };
        EXPECT_EQ(default_username(lookup), c.expected);
    }
}

} // namespace
} // namespace brackwen::storage
