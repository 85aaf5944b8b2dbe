/*
 * Tests startup recovery through the command router. Each test points XDG_DATA_HOME at a fresh
 * temp directory, so the data directory is created and checked there, and then calls
 * get_startup_status, retry_startup and the host commands through AppHarness. A short vault key, a
 * FIFO in its place, a corrupt database or an unresolvable data directory gives a recovery status
 * naming the reason. Host commands answer with the unmanaged-state error until a check succeeds.
 * The status from a check stays stored until retry_startup runs again.
 */
#include "commands/startup.hpp"

#include "commands/app_state.hpp"
#include "app/setup.hpp"
#include "core/unique_fd.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen {
namespace {

using testing::AppHarness;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the caller's XDG_DATA_HOME so TearDown can restore it, or unset it if there was
        // none.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_xdg_)
            ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // The data directory the startup check uses under the temporary XDG_DATA_HOME.
    std::filesystem::path data_dir() const { return tmp.path() / "com.tarnfield.client"; }
    // The expected recovery JSON for a reason when the data directory is known.
    json::Value recovery(const std::string& reason) const {
        return {{"status", "recovery"}, {"reason", reason}, {"dataDirectory", data_dir().string()}};
    }

    testing::TempDir tmp;
    AppHarness h;

private:
    std::optional<std::string> saved_xdg_;
};

const json::Value ready = {{"status", "ready"}};

TEST_F(StartupTest, CleanStartIsReadyAndHostCommandsWork) {
    // Before any status check, the host commands have no state to use.
    EXPECT_EQ(h.error("list_hosts", "{}"),
              "state not managed for field `state` on command `list_hosts`. You must call `.manage()` before using "
              "this command");
    auto status = h.call("get_startup_status", "{}");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value, ready);
    // A clean start creates the vault key file.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "vault.key"));
    EXPECT_EQ(h.call("get_startup_status", "{}").value, ready);
    EXPECT_EQ(h.call("retry_startup", "{}").value, ready);

    auto saved = h.call("save_host", R"({"payload":{"label":"web","group":"","protocol":"ssh","host":"web.example",
        "port":2222,"username":"ops","authType":"password","password":"s3cret","colorTag":"#38bdf8"}})");
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    auto listed = h.call("list_hosts", "{}");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0], saved.value);
    EXPECT_EQ(listed.value[0]["hasPassword"], true);
    EXPECT_EQ(listed.value[0]["port"], 2222);
    // The password is stored but never echoed: the listing sets hasPassword, and the secret text
    // appears nowhere in it.
    EXPECT_EQ(listed.value[0].dump().find("s3cret"), std::string::npos);
}

TEST_F(StartupTest, HostCommandsAnswerTheOutermostMessage) {
    ASSERT_TRUE(h.call("get_startup_status", "{}").ok);
    // Host command errors reach the caller as their outermost message only.
    EXPECT_EQ(h.error("create_folder", R"({"name":"  "})"), "Folder name cannot be empty");
    auto folder = h.call("create_folder", R"({"name":"A","parentId":null})");
    ASSERT_TRUE(folder.ok);
    EXPECT_EQ(folder.value["parentId"], nullptr);
    EXPECT_EQ(h.call("list_folders", "{}").value, json::Value::array({folder.value}));
    EXPECT_EQ(h.error("delete_host", "{}"),
              "invalid args `id` for command `delete_host`: command delete_host missing required key id");
    EXPECT_EQ(h.error("save_ssh_preferences", R"({"preferences":{"keepaliveSeconds":15,"connectTimeoutSeconds":45}})"),
              "Choose 10, 15, 30, or 60 seconds for SSH intervals");
    // Preferences given as an array are read in field order: keepalive first, then connect
    // timeout.
    EXPECT_EQ(h.call("save_ssh_preferences", R"({"preferences":[30,60]})").value,
              (json::Value{{"keepaliveSeconds", 30}, {"connectTimeoutSeconds", 60}}));
    EXPECT_EQ(h.call("get_ssh_preferences", "{}").value,
              (json::Value{{"keepaliveSeconds", 30}, {"connectTimeoutSeconds", 60}}));

    const std::string pin = R"({"hostPort":"[::1]:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:a"})";
    EXPECT_TRUE(h.call("trust_host_key", pin).ok);
    // "[::1]:22" and "::1:22" name the same pinned key, so a new fingerprint is refused until
    // remove_trusted_host_key clears the old one.
    EXPECT_EQ(h.error("trust_host_key", R"({"hostPort":"::1:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:b"})"),
              "Host key already pinned for ::1:22 (SHA256:a). Reset the trusted key explicitly before replacing it.");
    EXPECT_TRUE(h.call("remove_trusted_host_key", R"({"hostPort":"[::1]:22"})").ok);
    EXPECT_TRUE(h.call("trust_host_key", R"({"hostPort":"::1:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:b"})").ok);

    auto host = h.call("save_host", R"({"payload":{"label":"web","group":"","protocol":"ssh","host":"h",
        "port":22,"username":"u","authType":"agent","colorTag":""}})");
    const std::string id = host.value["id"];
    EXPECT_TRUE(h.call("move_host_to_folder", R"({"hostId":")" + id + R"(","folderId":")" +
                                                  folder.value["id"].get<std::string>() + R"("})").ok);
    EXPECT_EQ(h.call("list_hosts", "{}").value[0]["group"], "A");
    auto copy = h.call("duplicate_host", R"({"id":")" + id + R"("})");
    EXPECT_EQ(copy.value["label"], "web (Copy)");
    EXPECT_TRUE(h.call("rename_folder", R"({"id":")" + folder.value["id"].get<std::string>() + R"(","name":"B"})").ok);
    EXPECT_TRUE(h.call("delete_folder", R"({"id":")" + folder.value["id"].get<std::string>() + R"("})").ok);
    EXPECT_TRUE(h.call("delete_host", R"({"id":")" + id + R"("})").ok);
    // The duplicate remains after the original is deleted, so one host is still listed.
    EXPECT_EQ(h.call("list_hosts", "{}").value.size(), 1u);
}

TEST_F(StartupTest, BadVaultKeyIsARecoveryUntilRetriedWithTheKeyRestored) {
    std::filesystem::create_directories(data_dir());
    // A 31-byte key gives a vaultKey recovery. The 32-byte key written next only takes effect
    // after a retry.
    testing::write_file(data_dir() / "vault.key", std::string(31, 'k'));
    EXPECT_EQ(h.call("get_startup_status", "{}").value, recovery("vaultKey"));
    EXPECT_NE(h.error("list_hosts", "{}").find("state not managed"), std::string::npos);

    testing::write_file(data_dir() / "vault.key", std::string(32, 'k'));
    // The stored status stands until a retry.
    EXPECT_EQ(h.call("get_startup_status", "{}").value, recovery("vaultKey"));
    EXPECT_EQ(h.call("retry_startup", "{}").value, ready);
    EXPECT_TRUE(h.call("list_hosts", "{}").ok);
}

TEST_F(StartupTest, AFifoAsVaultKeyIsAVaultKeyRecoveryWhateverItsWriterDoes) {
    std::filesystem::create_directories(data_dir());
    const auto key = data_dir() / "vault.key";
    struct Case {
        const char* name;
        bool writer;
        std::string sent;
    };
    const Case cases[] = {
        {"no writer", false, ""},
        {"a writer holding it open", true, ""},
        {"a writer that sent a key's length", true, std::string(32, 'k')},
    };
    // Every case, even one with 32 bytes waiting in the pipe, is a vaultKey recovery. Only a
    // regular file with a key restores ready.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(key);
        ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
        // Read and write ends at once: a FIFO opened so never waits for a reader.
        UniqueFd writer(c.writer ? ::open(key.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1);
        if (c.writer) {
            ASSERT_TRUE(writer);
        }
        if (!c.sent.empty()) {
            ASSERT_EQ(::write(writer.get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        }
        EXPECT_EQ(h.call("retry_startup", "{}").value, recovery("vaultKey"));
    }
    std::filesystem::remove(key);
    testing::write_file(key, std::string(32, 'k'));
    EXPECT_EQ(h.call("retry_startup", "{}").value, ready);
}

TEST_F(StartupTest, CorruptDatabaseIsAStorageRecovery) {
    std::filesystem::create_directories(data_dir());
    testing::write_file(data_dir() / "vault.key", std::string(32, 'k'));
    // With a valid key, 8192 bytes of filler in hosts.db give a storage recovery.
    testing::write_file(data_dir() / "hosts.db", std::string(8192, 'x'));
    EXPECT_EQ(h.call("retry_startup", "{}").value, recovery("storage"));
}

TEST_F(StartupTest, OtherWindowsAreRefusedAndLeaveTheStatusAlone) {
    const std::string text = "Startup recovery is only available in the main window";
    EXPECT_EQ(h.error("get_startup_status", "{}", "other"), text);
    EXPECT_EQ(h.error("retry_startup", "{}", "other"), text);
    // A refused call from another window neither sets a status nor creates the data directory.
    EXPECT_FALSE(h.app.states().get<StartupState>()->status);
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(StartupTest, SetupRunsTheCheckBeforeAnyCommand) {
    // setup runs the check itself, so StartupState holds a ready status and AppState is managed
    // before any command is called.
    setup(h.app, {});
    auto state = h.app.states().get<StartupState>();
    ASSERT_TRUE(state->status);
    EXPECT_TRUE(state->ready());
    EXPECT_NE(h.app.states().try_get<AppState>(), nullptr);
    EXPECT_TRUE(h.call("list_hosts", "{}").ok);
}

TEST_F(StartupTest, UnresolvableDataDirectoryHasNoDirectoryKey) {
    // With no data directory, the recovery JSON omits the dataDirectory key. The second check
    // shows the key is included when a directory is known.
    auto status = initialize_app_state(h.app, std::nullopt);
    EXPECT_EQ(dump(to_json(status)), R"({"status":"recovery","reason":"dataDirectory"})");
    EXPECT_EQ(dump(to_json(StartupStatus{StartupRecovery{RecoveryReason::vault_key, "/d"}})),
              R"({"status":"recovery","reason":"vaultKey","dataDirectory":"/d"})");
}

TEST_F(StartupTest, APoisonedStateAnswersUnavailable) {
    // A poisoned startup state makes both commands answer the same unavailable text.
    h.app.states().get<StartupState>()->poisoned = true;
    EXPECT_EQ(h.error("get_startup_status", "{}"), "Startup state unavailable");
    EXPECT_EQ(h.error("retry_startup", "{}"), "Startup state unavailable");
}

} // namespace
} // namespace brackwen
