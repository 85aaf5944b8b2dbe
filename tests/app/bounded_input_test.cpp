// Arguments that would reach the C side wrong, or crash on the way, are
// refused by every road a call takes: the harness, the router, the records.

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brackwen::testing {
namespace {

// nested(3) gives "[[[]]]": depth opening brackets, then as many closing ones.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Drops the final byte, taken to be the trailing newline, and returns what follows the last
// remaining newline. For "a\nb\n" that is "b", and empty output gives an empty string.
std::string last_line(const std::string& out) {
    auto lines = out.substr(0, out.empty() ? 0 : out.size() - 1);
    auto nl = lines.rfind('\n');
    return nl == std::string::npos ? lines : lines.substr(nl + 1);
}

class BoundedInput : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array. Each
        // test gets its own directory.
        char tmpl[] = "/tmp/brackwen-bounded-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    ProcessResult ipc(std::vector<std::string> args, const std::string& input = {}) {
        // XDG_DATA_HOME is pointed into the temporary directory, so anything a command stores
        // stays there and is removed in TearDown.
        return run_ipc(args, {{"XDG_DATA_HOME", dir + "/data"}}, input);
    }
    std::string dir;
};

TEST_F(BoundedInput, DeepArgumentsAreRefusedNotCrashed) {
    const std::string too_deep =
        R"({"err":"invalid args for command `list_local_dir`: JSON nested deeper than 256 levels"})";
    struct Case {
        std::string args;
        std::string last;
    };
    // The enclosing object adds one level. With 255 brackets there are 256 levels, which are
    // parsed and then fail only on the type. With 256 brackets there are 257 levels, which hit the
    // limit.
    const Case cases[] = {
        {R"({"path":)" + nested(20000) + "}", too_deep},
        {R"({"path":)" + nested(255) + "}",
         R"({"err":"invalid args `path` for command `list_local_dir`: invalid type: sequence, expected a string"})"},
        {R"({"path":)" + nested(256) + "}", too_deep},
    };
    for (const auto& c : cases) {
        auto r = ipc({"list_local_dir", c.args});
        // On a mismatch, the argument size and stderr show which case failed.
        EXPECT_EQ(last_line(r.out), c.last) << c.args.size() << r.err;
    }
    // Brackets inside a text are not nesting.
    EXPECT_EQ(last_line(ipc({"is_local_dir", R"({"path":")" + nested(20000) + R"("})"}).out), R"({"ok":false})");
    // Every command, loop or task, answers the same way.
    for (const char* command : {"save_host", "connect_ssh", "get_app_version"}) {
        auto r = ipc({command, R"({"x":)" + nested(20000) + "}"});
        // Exit code 1 here, where unparseable arguments give 2: the text is valid JSON refused for
        // its depth.
        EXPECT_EQ(r.exit_code, 1) << command << r.err;
        EXPECT_EQ(last_line(r.out), std::string(R"({"err":"invalid args for command `)") + command +
                                        "`: JSON nested deeper than 256 levels\"}");
    }
    // Script mode reads the same over-deep arguments from stdin and must answer with the same
    // refusal text somewhere in its output.
    auto script = ipc({"--script"}, R"({"cmd":"get_app_version","args":{"x":)" + nested(20000) + "}}\n");
    EXPECT_NE(script.out.find("JSON nested deeper than 256 levels"), std::string::npos) << script.out << script.err;
}

TEST_F(BoundedInput, NulInANameIsRefusedBeforeTheFileSystem) {
    // x is a real file, so afterwards the test can check that no command deleted or renamed it.
    std::ofstream(dir + "/x") << "keep";
    const std::string x = dir + "/x";
    struct Case {
        std::vector<std::string> args;
        std::string key;
    };
    const Case cases[] = {
        {{"local_delete", R"({"path":")" + x + R"(\u0000.bak","isDir":false})"}, "path"},
        {{"local_rename", R"({"oldPath":")" + x + R"(\u0000.bak","newPath":")" + dir + R"(/y"})"}, "oldPath"},
        {{"local_rename", R"({"oldPath":")" + x + R"(","newPath":")" + dir + R"(/y\u0000z"})"}, "newPath"},
        {{"local_mkdir", R"({"path":")" + x + R"(\u0000d"})"}, "path"},
        {{"list_local_dir", R"({"path":")" + dir + R"(\u0000"})"}, "path"},
    };
    // Local paths are carried text: NUL begins an escape of a byte, and one
    // that is not such an escape is refused before the file system.
    for (const auto& c : cases) {
        auto r = ipc(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(last_line(r.out), R"({"err":"Invalid local path"})") << c.key << r.out;
    }
    // x still exists and y was never created, so neither the delete nor the renames reached the
    // file system.
    EXPECT_TRUE(std::filesystem::exists(x));
    EXPECT_FALSE(std::filesystem::exists(dir + "/y"));
    // is_local_dir answers false for a path holding NUL rather than an error.
    EXPECT_EQ(last_line(ipc({"is_local_dir", R"({"path":"/\u0000"})"}).out), R"({"ok":false})");
}

TEST_F(BoundedInput, NulInASecretOrHostIsRefusedBeforeTheStore) {
    // These host fields are all valid, and each case adds one field holding NUL, so only that
    // field can cause the refusal.
    const std::string base = R"("label":"l","group":"g","protocol":"ssh","port":22,"authType":"password","colorTag":"#fff")";
    struct Case {
        std::string payload;
        std::string field_text;
    };
    const Case cases[] = {
        {"{" + base + R"(,"host":"h","username":"u","password":"p\u0000rest"})", R"(string \"p\\0rest\")"},
        {"{" + base + R"(,"host":"h\u0000.evil","username":"u"})", R"(string \"h\\0.evil\")"},
        {"{" + base + R"(,"host":"h","username":"root\u0000"})", R"(string \"root\\0\")"},
        {"{" + base + R"(,"host":"h","username":"u","privateKeyPath":"/k\u0000"})", R"(string \"/k\\0\")"},
    };
    for (const auto& c : cases) {
        // Each script saves and then lists hosts in the same process, so list_hosts shows whether
        // the refused save left anything behind.
        auto r = run_ipc({"--script"}, {{"XDG_DATA_HOME", dir + "/data"}},
                         R"({"cmd":"save_host","args":{"payload":)" + c.payload + "}}\n" +
                             R"({"cmd":"list_hosts"})" + "\n");
        // field_text is the value as the error prints it, JSON-escaped inside the output line,
        // with NUL shown as \0.
        EXPECT_NE(r.out.find("invalid args `payload` for command `save_host`: invalid value: " + c.field_text +
                             ", expected a string without NUL characters"),
                  std::string::npos)
            << r.out;
        // An empty host list in the answer shows that nothing was stored.
        EXPECT_NE(r.out.find(R"("ok":[])"), std::string::npos) << "nothing was stored: " << r.out;
    }
    // The same NUL check reaches connect_ssh through quickConfig, which carries host fields
    // without saving them.
    auto quick = ipc({"connect_ssh", R"({"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":22,)"
                                     R"("username":"u","authType":"password","password":"p\u0000x"},)"
                                     R"("cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})"});
    EXPECT_NE(last_line(quick.out).find("invalid args `quickConfig` for command `connect_ssh`: invalid value: "),
              std::string::npos)
        << quick.out;
}

} // namespace
} // namespace brackwen::testing
