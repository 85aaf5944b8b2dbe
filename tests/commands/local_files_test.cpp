/*
 * Covers the local-file commands the files view calls, run through the app harness against a fresh
 * directory under /tmp that each test removes afterwards. Listing sorts directories ahead of
 * files, each group by lower-cased name, and follows links to decide what is a directory. Failures
 * answer the system's message with its error number in parentheses. Deleting a tree removes links
 * but never what they point to, and a tree it cannot fully remove keeps what it could not delete.
 * `sort_file_entries` is also checked directly for stability and for lower-casing beyond ASCII.
 */
#include "commands/local_files.hpp"
#include "support/app_harness.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brackwen {
namespace {

namespace fs = std::filesystem;

class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brackwen-local-XXXXXX";
        // `mkdtemp` fills in the X's with a unique name and creates the directory.
        root = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        // Restores owner access first, so `remove_all` can enter folders a test locked; errors are
        // ignored so cleanup never fails a test.
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    std::string p(const std::string& rel) const { return (root / rel).string(); }
    static void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }
    json::Value args(std::initializer_list<std::pair<const std::string, json::Value>> kv) { return json::Value(kv); }

    fs::path root;
    testing::AppHarness h;
};

TEST_F(LocalFiles, ListingSortsDirectoriesFirstThenLowerCasedName) {
    fs::create_directory(p("b"));
    write(p("A.txt"), "hello");
    write(p("a.log"), "");
    fs::create_directory(p("Zdir"));
    fs::create_symlink(p("b"), p("link-to-dir"));
    fs::create_symlink(p("missing"), p("dangling"));
    auto a = h.call("list_local_dir", json::Value{{"path", root.string()}}.dump());
    ASSERT_TRUE(a.ok) << a.value;
    std::vector<std::string> names;
    for (auto& e : a.value) names.push_back(e["name"]);
    // Directories first (the link to `b` counts as one), then files; "a.log" sorts before "A.txt"
    // because lower-cased "a.l" < "a.t". The dangling link is listed as a file.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "link-to-dir", "Zdir", "a.log", "A.txt", "dangling"}));
    // Index 4 is "A.txt" in that order: 5 bytes, a 16-character time text, and no permissions on
    // the local side.
    const auto& txt = a.value[4];
    EXPECT_EQ(txt["path"], p("A.txt"));
    EXPECT_EQ(txt["isDir"], false);
    EXPECT_EQ(txt["size"], 5);
    EXPECT_EQ(txt["modified"].get<std::string>().size(), 16u);
    EXPECT_TRUE(txt["permissions"].is_null());
    EXPECT_EQ(a.value[1]["isDir"], true); // links are followed
    // A link whose target is missing reports size 0 and no modification time instead of failing
    // the listing.
    const auto& dangling = a.value[5];
    EXPECT_EQ(dangling["size"], 0);
    EXPECT_TRUE(dangling["modified"].is_null());
}

TEST_F(LocalFiles, ListingOfAFileOrMissingPathAnswersTheSystemText) {
    write(p("f"), "x");
    EXPECT_EQ(h.error("list_local_dir", json::Value{{"path", p("f")}}.dump()), "Not a directory (os error 20)");
    EXPECT_EQ(h.error("list_local_dir", json::Value{{"path", p("nope")}}.dump()),
              "No such file or directory (os error 2)");
    fs::create_directory(p("empty"));
    // A trailing "/" still names the directory; an empty one lists as an empty array.
    auto empty = h.call("list_local_dir", json::Value{{"path", p("empty") + "/"}}.dump());
    EXPECT_EQ(empty.value, json::Value::array());
}

TEST_F(LocalFiles, IsLocalDirNeverFails) {
    write(p("f"), "x");
    // An empty path, a missing path and a plain file each answer false with `ok`, never an error.
    const std::pair<std::string, bool> cases[] = {{root.string(), true}, {"", false}, {p("nope"), false}, {p("f"), false}};
    for (const auto& [path, expected] : cases) {
        auto a = h.call("is_local_dir", json::Value{{"path", path}}.dump());
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.value, expected) << path;
    }
}

TEST_F(LocalFiles, MkdirRenameDelete) {
    // Creates missing parents, and a second call on an existing folder still succeeds.
    EXPECT_TRUE(h.call("local_mkdir", json::Value{{"path", p("x/y/z")}}.dump()).ok);
    EXPECT_TRUE(h.call("local_mkdir", json::Value{{"path", p("x/y/z")}}.dump()).ok); // existing is fine
    write(p("file"), "1");
    EXPECT_EQ(h.error("local_mkdir", json::Value{{"path", p("file/sub")}}.dump()), "Not a directory (os error 20)");

    write(p("other"), "2");
    // Renaming onto an existing file replaces it: "file" afterwards holds the 1-byte content of
    // "other".
    EXPECT_TRUE(h.call("local_rename", json::Value{{"oldPath", p("other")}, {"newPath", p("file")}}.dump()).ok);
    EXPECT_EQ(std::ifstream(p("file")).rdbuf() ? fs::file_size(p("file")) : 0u, 1u);
    EXPECT_FALSE(fs::exists(p("other")));
    EXPECT_EQ(h.error("local_rename", json::Value{{"oldPath", p("gone")}, {"newPath", p("g2")}}.dump()),
              "No such file or directory (os error 2)");

    // `isDir` must match what the path is; a folder with `isDir` false is refused with EISDIR
    // text.
    EXPECT_EQ(h.error("local_delete", json::Value{{"path", p("x")}, {"isDir", false}}.dump()),
              "Is a directory (os error 21)");
    EXPECT_TRUE(h.call("local_delete", json::Value{{"path", p("x")}, {"isDir", true}}.dump()).ok);
    EXPECT_FALSE(fs::exists(p("x")));
    EXPECT_TRUE(h.call("local_delete", json::Value{{"path", p("file")}, {"isDir", false}}.dump()).ok);
    EXPECT_EQ(h.error("local_delete", json::Value{{"path", p("file")}, {"isDir", false}}.dump()),
              "No such file or directory (os error 2)");
    // `isDir` has no default; leaving it out fails argument reading.
    EXPECT_EQ(h.error("local_delete", json::Value{{"path", p("f")}}.dump()),
              "invalid args `isDir` for command `local_delete`: command local_delete missing required key isDir");
}

TEST_F(LocalFiles, TreeDeleteNeverFollowsLinks) {
    fs::create_directories(p("outside/keep"));
    write(p("outside/keep/precious"), "data");
    fs::create_directories(p("tree/sub"));
    write(p("tree/sub/f"), "x");
    fs::create_directory_symlink(p("outside"), p("tree/sub/link"));
    fs::create_directory_symlink(p("outside"), p("top-link"));

    // The link inside the tree is removed as a link; the target tree outside survives, as checked
    // below.
    EXPECT_TRUE(h.call("local_delete", json::Value{{"path", p("tree")}, {"isDir", true}}.dump()).ok);
    EXPECT_FALSE(fs::exists(p("tree")));
    // A trailing "/" would make the system follow the last link.
    EXPECT_EQ(h.error("local_delete", json::Value{{"path", p("top-link") + "/."}, {"isDir", true}}.dump()),
              "Invalid argument (os error 22)");
    // With "//" the path still names the link itself, which is removed while its target is kept.
    EXPECT_TRUE(h.call("local_delete", json::Value{{"path", p("top-link") + "//"}, {"isDir", true}}.dump()).ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("top-link"))));
    EXPECT_TRUE(fs::exists(p("outside/keep/precious")));
    fs::create_directory_symlink(p("outside"), p("top-link"));
    EXPECT_TRUE(h.call("local_delete", json::Value{{"path", p("top-link")}, {"isDir", true}}.dump()).ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("top-link"))));
    EXPECT_TRUE(fs::exists(p("outside/keep/precious")));
}

// Root ignores directory permissions: as root, the call runs in the command
// harness as nobody, on a tree that nobody owns.
std::string error_without_privileges(testing::AppHarness& h, const fs::path& root, const std::string& command,
                                     const std::string& args) {
    // Not root: permissions already apply, so the harness call is enough.
    if (geteuid() != 0) return h.error(command, args);
    const uid_t nobody = 65534;
    fs::create_directories(root / "data");
    // Every entry is re-owned with `lchown`, so links themselves change owner and are not
    // followed.
    if (::lchown(root.c_str(), nobody, nobody) != 0) return "<cannot hand the tree to nobody>";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0) return "<cannot hand the tree to nobody>";
    auto r = testing::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BRACKWEN_IPC,
                                   command, args},
                                  {{"XDG_DATA_HOME", (root / "data").string()}, {"HOME", root.string()}});
    // Searching from the second-to-last byte skips the trailing newline, so `last` is the final
    // output line, where the answer is expected.
    auto last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    // Parsed without throwing; anything but an object with `err` becomes a marker text carrying
    // the raw output, so the test fails with context.
    auto answer = json::Value::parse(last.empty() ? "null" : last, nullptr, false);
    if (!answer.is_object() || !answer.contains("err")) return "<unexpected answer: " + r.out + r.err + ">";
    return answer["err"].get<std::string>();
}

TEST_F(LocalFiles, FailedTreeDeleteKeepsWhatItCouldNotRemove) {
    fs::create_directories(p("t/locked"));
    write(p("t/locked/f"), "x");
    // Mode 0500 leaves the folder readable but not writable, so its file cannot be removed; the
    // access is given back at the end for cleanup.
    chmod(p("t/locked").c_str(), 0500);
    EXPECT_EQ(error_without_privileges(h, root, "local_delete", json::Value{{"path", p("t")}, {"isDir", true}}.dump()),
              "Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(p("t/locked/f")));
    chmod(p("t/locked").c_str(), 0700);
}

TEST(LocalFilesHome, HomeAndDrives) {
    testing::AppHarness h;
    auto home = h.call("get_local_home_dir", "{}");
    ASSERT_TRUE(home.ok);
    // The home folder is taken from HOME as it is, and the only drive listed is "/".
    EXPECT_EQ(home.value, std::string(std::getenv("HOME")));
    EXPECT_EQ(h.call("list_local_drives", "{}").value, json::Value::parse(R"(["/"])"));
}

TEST(FileEntrySort, StableAndUnicodeAware) {
    std::vector<FileEntry> e = {{"b", "", false, 0, {}, {}}, {"Éa", "", false, 0, {}, {}}, {"éa", "", false, 0, {}, {}}, {"z", "", true, 0, {}, {}},
                                {"ä", "", false, 0, {}, {}}, {"A", "", true, 0, {}, {}}};
    sort_file_entries(e);
    std::vector<std::string> names;
    for (auto& x : e) names.push_back(x.name);
    // Directories "A" and "z" come first. Then "b" < "ä" < "éa" by lower-cased text; "Éa"
    // lower-cases to the same text as "éa" and stays ahead because the sort is stable.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "z", "b", "ä", "Éa", "éa"}));
}

} // namespace
} // namespace brackwen
