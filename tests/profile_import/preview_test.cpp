/*
 * Tests the import preview flow. build_import_preview classifies each collected profile as ready,
 * existing or conflict, against the other profiles and the saved SSH hosts. store_import_preview
 * keeps the batch in a ProfileImportState under a token, take_import_preview removes it again, and
 * apply_profile_import saves it. The Library fixture runs that sequence against a store in a
 * temporary folder, with the state's clock read from a counter the tests move by hand. The tests
 * cover token lifetime and form, reclassification and rollback at confirm time, concurrent
 * confirms, a state left unusable after a throw, and the limits of collect_import_files.
 */
#include "profile_import/preview.hpp"
#include "storage/host_store.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace brackwen::profile_import {
namespace {

namespace fs = std::filesystem;
using Status = ProfileImportHostStatus;
using testing::failure;
using testing::TempDir;
using testing::write_file;

// Every profile made here has group "PuTTY", agent auth and the same color tag, so later tests can
// check that those values reach the saved host unchanged.
SaveHostPayload profile(std::string label, std::string host, std::uint16_t port = 22, std::string user = "u",
                        std::optional<std::string> jump = std::nullopt) {
    SaveHostPayload p;
    p.label = std::move(label);
    p.group = "PuTTY";
    p.host = std::move(host);
    p.port = port;
    p.username = std::move(user);
    p.auth_type = AuthType::agent;
    p.proxy_jump = std::move(jump);
    p.color_tag = "#38bdf8";
    return p;
}

// Stands for a host already in the store; protocol lets a case add a non-SSH host, which
// classification has to ignore.
HostEntry saved(std::string label, std::string host, std::uint16_t port = 22, std::string user = "u",
                HostProtocol protocol = HostProtocol::ssh) {
    HostEntry h;
    h.label = std::move(label);
    h.host = std::move(host);
    h.port = port;
    h.username = std::move(user);
    h.protocol = protocol;
    return h;
}

// Joins the statuses with single spaces and no trailing space, so two profiles read as "ready
// existing".
std::string statuses_text(const std::vector<Status>& statuses) {
    std::string s;
    for (auto st : statuses) s += std::string(s.empty() ? "" : " ") + std::string(to_text(st));
    return s;
}

// Labels and host names compare without regard to case, so "a"/"h" and "A"/"H" are one endpoint:
// the first copy is ready and the repeat is existing. A label used twice with a different port,
// user or jump text makes every copy a conflict, and one odd copy among three turns the two
// matching ones into conflicts too. A profile whose jump names a conflicted label, alone or inside
// a comma list, is a conflict itself. A jump cycle still ends with a result.
TEST(ImportPreviewTest, Classification) {
    struct Case {
        const char* what;
        std::vector<SaveHostPayload> profiles;
        std::vector<HostEntry> hosts;
        std::string expected;
    } cases[] = {
        {"fresh", {profile("a", "h")}, {}, "ready"},
        {"same label twice, same endpoint", {profile("a", "h"), profile("A", "H")}, {}, "ready existing"},
        {"same label twice, other endpoint", {profile("a", "h"), profile("a", "h", 23)}, {}, "conflict conflict"},
        {"saved, host case differs", {profile("Web", "HOST")}, {saved("web", "host")}, "existing"},
        {"saved, other port", {profile("web", "host", 2222)}, {saved("web", "host")}, "conflict"},
        {"saved, other user", {profile("web", "host", 22, "U")}, {saved("web", "host")}, "conflict"},
        {"saved FTP host ignored", {profile("web", "h")}, {saved("web", "other", 21, "u", HostProtocol::ftp)}, "ready"},
        {"label shared by two saved", {profile("web", "h")}, {saved("web", "h"), saved("WEB", "x")}, "conflict"},
        {"unicode lower-casing", {profile("\xC3\x84rger", "h")}, {saved("\xC3\xA4rger", "x")}, "conflict"},
        {"jump through a conflict",
         {profile("b", "h1"), profile("b", "h2"), profile("a", "h", 22, "u", "B"), profile("c", "h", 22, "u", "x,u@a:22")},
         {},
         "conflict conflict conflict conflict"},
        {"jump through a ready label", {profile("gate", "g"), profile("app", "h", 22, "u", "gate")}, {}, "ready ready"},
        {"jump cycle ends", {profile("a", "h", 22, "u", "b"), profile("b", "h", 22, "u", "a"), profile("b", "x")}, {},
         "conflict conflict conflict"},
        {"unparsable jump", {profile("a", "h", 22, "u", "bad host")}, {}, "conflict"},
        {"jump text must match", {profile("a", "h", 22, "u", "g"), profile("a", "h")}, {}, "conflict conflict"},
        {"conflict over existing", {profile("a", "h"), profile("a", "h"), profile("a", "x")}, {}, "conflict conflict conflict"},
    };
    // Streaming c.what names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(statuses_text(build_import_preview(c.profiles, c.hosts)), c.expected) << c.what;
}

// The state's clock, moved by hand.
std::atomic<std::int64_t> fake_now_ns{0};
// A plain function, so it fits the clock pointer of ProfileImportState; the time is the counter
// read as nanoseconds since the clock's epoch.
std::chrono::steady_clock::time_point fake_now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_now_ns.load()));
}

// Tags every profile with the putty format, one entry per profile, so formats stays parallel to
// profiles.
CollectedProfiles collected(std::vector<SaveHostPayload> profiles, std::uint64_t omitted = 0) {
    CollectedProfiles c;
    c.formats.assign(profiles.size(), ProfileImportFormat::putty);
    c.profiles = std::move(profiles);
    c.omitted = omitted;
    return c;
}

// dir is declared before store because members are built in declaration order, so the folder
// exists when the store opens in it.
struct Library {
    TempDir dir;
    std::shared_ptr<storage::HostStore> store = storage::HostStore::open(dir.path());
    ProfileImportState state;
    Library() { state.clock = &fake_now; }

    // Classifies against what the store holds right now and returns the token, or an empty string
    // when store_import_preview gave none, as it does when nothing is ready.
    std::string preview(std::vector<SaveHostPayload> profiles, std::uint64_t omitted = 0) {
        auto c = collected(std::move(profiles), omitted);
        auto statuses = build_import_preview(c.profiles, store->list_hosts());
        auto answer = store_import_preview(state, std::move(c), std::move(statuses), Uuid::random_v4());
        return answer.token.value_or("");
    }
    // Taking removes the preview from the state before the import runs, so a token works once; the
    // result reads as saved count "of" profiles taken.
    std::string confirm(const std::string& token) {
        auto taken = take_import_preview(state, token);
        auto n = apply_profile_import(*store, taken);
        return std::to_string(n) + " of " + std::to_string(taken.profiles.size());
    }
};

// A token is accepted exactly 300 seconds after its preview and refused one nanosecond later. Each
// case uses a new label, so its profile is ready rather than existing. The first and third cases
// save a host, hence two hosts at the end.
TEST(ImportPreviewTest, TokenLivesFor300SecondsAndWorksOnce) {
    Library lib;
    using namespace std::chrono;
    struct Case {
        nanoseconds after;
        std::string expected;
    } cases[] = {
        {seconds(300), "1 of 1"},
        {seconds(300) + nanoseconds(1), "Import preview expired. Select the files again."},
        {seconds(0), "1 of 1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case previews at the same instant, and the wait is then added on top.
        fake_now_ns = 1'000'000'000;
        auto token = lib.preview({profile("host" + std::to_string(n++), "h")});
        ASSERT_FALSE(token.empty());
        fake_now_ns += c.after.count();
        std::string got;
        try {
            got = lib.confirm(token);
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.after.count();
        // Used, or expired: either way the preview is gone.
        EXPECT_EQ(failure([&] { lib.confirm(token); }), "Preview the import again");
    }
    EXPECT_EQ(lib.store->list_hosts().size(), 2u);
}

// Text that does not parse as a UUID is refused as invalid, while a well-formed but unknown UUID
// reads as a preview that is gone.
TEST(ImportPreviewTest, TokenChecks) {
    Library lib;
    auto first = lib.preview({profile("a", "h")});
    EXPECT_EQ(failure([&] { lib.confirm("not-a-uuid"); }), "Invalid import preview");
    EXPECT_EQ(failure([&] { lib.confirm(Uuid::random_v4().to_string()); }), "Preview the import again");
    // Another text form of the same value is the same token.
    auto second = lib.preview({profile("b", "h")});
    // The state holds a single preview, so storing the second one dropped the first.
    EXPECT_EQ(failure([&] { lib.confirm(first); }), "Preview the import again"); // replaced
    auto upper = second;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case inside braces still matches, so tokens are compared as UUID values and not as
    // text.
    EXPECT_EQ(lib.confirm("{" + upper + "}"), "1 of 1");

    // A preview with nothing ready empties the state.
    auto third = lib.preview({profile("c", "h")});
    EXPECT_EQ(lib.preview({profile("b", "h")}), ""); // "b" is saved now: existing
    // Storing a preview that yields no token still drops the one held before, so third no longer
    // works.
    EXPECT_EQ(failure([&] { lib.confirm(third); }), "Preview the import again");
}

// Saving "web" after the preview changes its status from ready to existing. Confirm reclassifies,
// refuses the whole batch so "db" is not saved either, and still consumes the token.
TEST(ImportPreviewTest, ConfirmReclassifiesInsideTheTransaction) {
    Library lib;
    auto token = lib.preview({profile("web", "h"), profile("db", "d")});
    SaveHostPayload same = profile("web", "h");
    same.group = "mine";
    lib.store->save_host(same); // "web" would now be existing
    EXPECT_EQ(failure([&] { lib.confirm(token); }), "Saved hosts changed. Preview the files again before importing.");
    EXPECT_EQ(lib.store->list_hosts().size(), 1u);
    EXPECT_EQ(failure([&] { lib.confirm(token); }), "Preview the import again");
}

// The trigger aborts the third of four inserts, and none of the four stays, so the inserts share
// one transaction.
TEST(ImportPreviewTest, AFailedInsertRollsEverythingBack) {
    Library lib;
    // A second connection to the library's file, as another program would open it.
    storage::sql::Db other((lib.dir.path() / "hosts.db").string(), SQLITE_OPEN_READWRITE);
    other.exec("CREATE TRIGGER refuse_c BEFORE INSERT ON hosts WHEN NEW.label = 'c' "
               "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    auto token = lib.preview({profile("a", "h"), profile("b", "h"), profile("c", "h"), profile("d", "h")});
    // The database error text is carried through into the failure message.
    EXPECT_NE(failure([&] { lib.confirm(token); }).find("refused by trigger"), std::string::npos);
    EXPECT_TRUE(lib.store->list_hosts().empty());
    // The library still works afterwards.
    other.exec("DROP TRIGGER refuse_c");
    // Once the trigger is dropped, a new preview and confirm save normally, so the failed confirm
    // did not leave the store unusable.
    EXPECT_EQ(lib.confirm(lib.preview({profile("a", "h")})), "1 of 1");
}

// Imported hosts start with no folder, no last-connected time and no password, and keep each
// profile's own group, auth, key path, jump and port. "gate" comes in the same batch, so "app",
// which jumps through it, is ready.
TEST(ImportPreviewTest, SavedHostsKeepTheProfileValues) {
    Library lib;
    auto p = profile("app", "app.internal", 2222, "deploy", "gate");
    p.group = "OpenSSH";
    p.auth_type = AuthType::key;
    p.private_key_path = "/home/u/.ssh/id_ed25519";
    EXPECT_EQ(lib.confirm(lib.preview({profile("gate", "192.0.2.10", 22, "jump"), p})), "2 of 2");
    auto hosts = lib.store->list_hosts();
    ASSERT_EQ(hosts.size(), 2u);
    for (const auto& h : hosts) {
        EXPECT_EQ(h.color_tag, "#38bdf8");
        EXPECT_FALSE(h.folder_id);
        EXPECT_FALSE(h.last_connected_at);
        EXPECT_FALSE(h.has_password);
        if (h.label == "app") {
            EXPECT_EQ(h.group, "OpenSSH");
            EXPECT_EQ(h.proxy_jump, "gate");
            EXPECT_EQ(h.private_key_path, "/home/u/.ssh/id_ed25519");
            EXPECT_EQ(h.port, 2222);
        } else {
            EXPECT_EQ(h.group, "PuTTY");
            EXPECT_EQ(h.auth_type, AuthType::agent);
        }
    }
}

// Twenty rounds give the race many chances, and the barrier makes both threads call confirm
// together. Exactly one thread must import while the other finds the preview already taken,
// leaving two hosts and not four.
TEST(ImportPreviewTest, TwoConfirmsAtOnceImportOnce) {
    for (int round = 0; round < 20; ++round) {
        Library lib;
        auto token = lib.preview({profile("a", "h"), profile("b", "h")});
        std::barrier start(2);
        std::atomic<int> ok{0}, again{0};
        auto confirm = [&] {
            start.arrive_and_wait();
            try {
                lib.confirm(token);
                ++ok;
            } catch (const Error& e) {
                if (std::string(e.what()) == "Preview the import again") ++again;
            }
        };
        std::thread t1(confirm), t2(confirm);
        t1.join();
        t2.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(again.load(), 1);
        EXPECT_EQ(lib.store->list_hosts().size(), 2u);
    }
}

// A clock that throws inside store_import_preview poisons the state. After a working clock is put
// back, both storing and taking still report the preview as unavailable.
TEST(ImportPreviewTest, APoisonedStateStaysUnavailable) {
    ProfileImportState state;
    // The unary plus turns the captureless lambda into a function pointer, which is the type the
    // clock field holds.
    state.clock = +[]() -> std::chrono::steady_clock::time_point { throw std::runtime_error("clock broke"); };
    EXPECT_THROW(store_import_preview(state, collected({profile("a", "h")}), {Status::ready}, Uuid::random_v4()),
                 std::runtime_error);
    state.clock = &fake_now;
    EXPECT_EQ(failure([&] { store_import_preview(state, collected({}), {}, Uuid::random_v4()); }),
              "Import preview unavailable");
    EXPECT_EQ(failure([&] { take_import_preview(state, Uuid::random_v4().to_string()); }), "Import preview unavailable");
}

TEST(ImportPreviewTest, CollectingFiles) {
    TempDir dir;
    const std::string reg_header = "REGEDIT4\n";
    auto reg = [&](std::size_t sessions, std::size_t offset) {
        std::string s = reg_header;
        for (std::size_t i = 0; i < sessions; ++i)
            s += "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\s" + std::to_string(offset + i) +
                 "]\n\"HostName\"=\"h\"\n\"UserName\"=\"u\"\n";
        return s;
    };
    std::vector<std::string> files;
    // Thirty-three files of 32 sessions each, numbered so no two sessions share a name: one file
    // more than the limit of 32.
    for (int i = 0; i < 33; ++i) {
        auto p = dir / ("f" + std::to_string(i) + ".reg");
        write_file(p, reg(32, 32 * i));
        files.push_back(p.string());
    }
    EXPECT_EQ(failure([&] { collect_import_files(files); }), "Select up to 32 files at a time");
    // Dropping the last file leaves 32 × 32 = 1024 profiles, exactly at the cap.
    files.pop_back();
    auto all = collect_import_files(files);
    EXPECT_EQ(all.profiles.size(), 1024u);
    write_file(dir / "one.reg", reg(1, 5000));
    files.back() = (dir / "one.reg").string();
    // With the last file swapped for a one-session file, the count is 31 × 32 + 1 = 993.
    EXPECT_EQ(collect_import_files(files).profiles.size(), 993u);

    // f0 now holds 33 sessions, so f0 to f31 give 33 + 31 × 32 = 1025, one over the cap.
    write_file(dir / "f0.reg", reg(33, 0));
    std::vector<std::string> over;
    for (int i = 0; i < 32; ++i) over.push_back((dir / ("f" + std::to_string(i) + ".reg")).string());
    EXPECT_EQ(failure([&] { collect_import_files(over); }), "Imports are limited to 1024 profiles");

    // Only absolute local paths are accepted; a URL and a relative name are both refused.
    EXPECT_EQ(failure([&] { collect_import_files({"sftp://host/x.reg"}); }), "Expected a local session file");
    EXPECT_EQ(failure([&] { collect_import_files({"relative.reg"}); }), "Expected a local session file");

    // Unusable files: one omitted each, listed in order; entries skipped inside count too.
    write_file(dir / "empty.json", "[{\"Reservations\":1}]");
    write_file(dir / "nothing.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\x]\n");
    write_file(dir / "empty-config", "# nothing\n");
    write_file(dir / "archive.xts", "");
    write_file(dir / "aws.json", R"({"Reservations":[{"Instances":[{"InstanceId":"i"},{"InstanceId":"j","PrivateIpAddress":"10.0.0.1"}]}]})");
    // nothing.reg is not listed: it reads as a registry export, and its one session without a host
    // only adds to omitted. archive.xts is classed by its name although it is empty, and gone.reg
    // does not exist.
    auto c = collect_import_files({(dir / "empty.json").string(), (dir / "nothing.reg").string(),
                                   (dir / "empty-config").string(), (dir / "archive.xts").string(),
                                   (dir / "aws.json").string(), (dir / "gone.reg").string()});
    std::string listed;
    for (const auto& f : c.files) listed += f.file_name + ":" + std::string(to_text(f.reason)) + " ";
    EXPECT_EQ(listed, "empty.json:unsupported empty-config:unsupported archive.xts:xshellArchive gone.reg:unreadable ");
    EXPECT_EQ(c.omitted, 4u + 1u + 1u); // four files, the session without a host, the instance without an address
    ASSERT_EQ(c.profiles.size(), 1u);
    // formats runs parallel to profiles; the one profile kept is the AWS instance that has an
    // address.
    EXPECT_EQ(c.formats[0], ProfileImportFormat::cloud_aws);
    EXPECT_EQ(c.profiles[0].group, "AWS");
}

} // namespace
} // namespace brackwen::profile_import
