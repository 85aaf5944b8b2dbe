/*
 * Runs the ipc entry point as a child once per case and checks its last JSON line and exit code.
 * Unknown commands and missing keys exit 1, and unparseable arguments exit 2. Commands limited to
 * the main window refuse a call that names another window.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brackwen::testing {
namespace {

class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brackwen-ipc-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and returns tmpl itself, so the path is copied into
        // data_home before tmpl goes out of scope.
        data_home = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + data_home).c_str()); }
    // Each call points XDG_DATA_HOME at this test's fresh directory rather than the user's.
    ProcessResult ipc(std::vector<std::string> args) { return run_ipc(args, {{"XDG_DATA_HOME", data_home}}); }
    std::string data_home;
};

TEST_F(Ipc, AnswersAsJsonLines) {
    struct Case {
        std::vector<std::string> args;
        std::string last_line;
        int exit_code;
    };
    const Case cases[] = {
        {{"get_app_version", "{}"}, R"({"ok":"1.0.0"})", 0},
        {{"save_hos", "{}"}, R"({"err":"Command save_hos not found"})", 1},
        {{"is_local_dir", R"({"path":"/"})"}, R"({"ok":true})", 0},
        {{"list_local_dir", "{}"},
         R"({"err":"invalid args `path` for command `list_local_dir`: command list_local_dir missing required key path"})",
         1},
        {{"--window", "other", "get_app_version", "{}"}, R"({"ok":"1.0.0"})", 0},
        {{"get_app_version", "{not json"}, R"({"err":"Arguments are not valid JSON"})", 2},
        {{"get_startup_status", "{}"}, R"({"ok":{"status":"ready"}})", 0},
        {{"--window", "other", "take_desktop_launches", "{}"},
         R"({"err":"Desktop launches are only available in the main window"})", 1},
        {{"--window", "other", "get_startup_status", "{}"},
         R"({"err":"Startup recovery is only available in the main window"})", 1},
        {{"delete_host", "{}"},
         R"({"err":"invalid args `id` for command `delete_host`: command delete_host missing required key id"})", 1},
    };
    for (const auto& c : cases) {
        auto r = ipc(c.args);
        // stderr is attached to the failure message to show why the exit code differs.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << r.err;
        ASSERT_FALSE(r.out.empty()) << c.args[0];
        // Drops the output's final newline, then keeps what follows the last remaining newline;
        // for "a\nb\n" that gives "a\nb" and then "b", or the whole text when there is one line.
        auto lines = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(lines.substr(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1), c.last_line);
    }
}

} // namespace
} // namespace brackwen::testing
