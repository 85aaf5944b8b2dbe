#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace brackwen::testing {
namespace {

class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brackwen-ipc-XXXXXX";
        data_home = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + data_home).c_str()); }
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
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << r.err;
        ASSERT_FALSE(r.out.empty()) << c.args[0];
        auto lines = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(lines.substr(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1), c.last_line);
    }
}

TEST_F(Ipc, ScriptRunsCallsInOrderAndRefersToEarlierAnswers) {
    auto r = run_ipc({"--script"}, {{"XDG_DATA_HOME", data_home}},
                     R"({"cmd":"get_local_home_dir"}
{"sleep_ms":5}
{"cmd":"is_local_dir","args":{"path":"$1"}}
{"cmd":"is_local_dir","args":{"path":"/no/such/dir"},"window":"other"}
{"cmd":"write_session","args":{"sessionId":"x","data":[104,105]}}
)");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "{\"call\":2,\"ok\":true}\n{\"call\":3,\"ok\":false}\n"
              "{\"call\":4,\"err\":\"Session not found\"}\n");
    EXPECT_EQ(r.out.substr(0, 16), "{\"call\":1,\"ok\":\"");

    struct Case {
        std::string script, out;
    };
    const Case bad[] = {
        {R"({"cmd":"is_local_dir","args":{"path":"$2"}})" "\n", "{\"err\":\"Script line 1: no answer $2 yet\"}\n"},
        {"{nope\n", "{\"err\":\"Script line 1: not a JSON object\"}\n"},
        {"\n{\"sleep_ms\":-1}\n", "{\"err\":\"Script line 2: sleep_ms must be a whole number\"}\n"},
    };
    for (const auto& c : bad) {
        auto b = run_ipc({}, {{"XDG_DATA_HOME", data_home}}, c.script);
        EXPECT_EQ(b.exit_code, 2) << c.script;
        EXPECT_EQ(b.out, c.out) << c.script;
    }
}

// The exit code sums up every call of a script, waited for or async: a
// script that checks it must not pass over a failed async call.
TEST_F(Ipc, ExitCodeCountsAsyncCallsAsWaitedOnesDo) {
    const std::string fails = R"({"cmd":"list_local_dir","async":true})" "\n";
    const std::string succeeds = R"({"cmd":"get_app_version","async":true})" "\n";
    const std::string waited = R"({"cmd":"get_app_version"})" "\n";
    struct Case {
        const char* name;
        std::string script;
        int exit_code;
    };
    const Case cases[] = {
        {"one failed async call", fails, 1},
        {"a failed async call, then calls that succeed", fails + succeeds + waited, 1},
        {"a failed async call among successes, answered last", succeeds + succeeds + fails, 1},
        {"async calls that succeed", succeeds + succeeds + waited, 0},
        {"a failed async call before a malformed line", fails + R"({"wait_for":"\"call\":1,"})" "\n{nope\n", 2},
    };
    for (const auto& c : cases) {
        auto r = run_ipc({"--script"}, {{"XDG_DATA_HOME", data_home}}, c.script);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    }
}

// Waits in a row find answers in any order; once the script goes on past a
// wait, what was printed before is no longer found.
TEST_F(Ipc, AWaitFindsLinesPrintedSinceTheScriptWentOnPastThePreviousWait) {
    auto r = run_ipc({"--script"}, {{"XDG_DATA_HOME", data_home}},
                     R"({"cmd":"get_app_version","async":true}
{"cmd":"get_app_version","async":true}
{"wait_for":"\"call\":2,"}
{"wait_for":"\"call\":1,"}
{"cmd":"get_app_version"}
{"wait_for":"\"call\":3,"}
{"wait_for":"\"call\":1,","timeout_ms":100}
)");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    // Line 6 found call 3's answer; line 7 no longer finds call 1's.
    EXPECT_NE(r.out.find("{\"call\":3,\"ok\":\"1.0.0\"}\n{\"err\":\"Script line 7: timed out waiting for "),
              std::string::npos)
        << r.out;
}

// A process's address space in KiB, from /proc.
long vm_size_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return -1;
}

// `count` async calls from call `first` on, each waited for by its answer
// line, then one call waited for as usual.
std::string async_calls(int first, int count) {
    std::string script;
    for (int i = 0; i < count; ++i) script += R"({"cmd":"get_app_version","async":true})" "\n";
    for (int i = first; i < first + count; ++i)
        script += R"({"wait_for":"{\"call\":)" + std::to_string(i) + R"(,"})" "\n";
    return script + R"({"cmd":"get_app_version"})" "\n";
}

// An answered async call keeps nothing of the harness's (a thread kept its
// 8 MiB stack mapped until the script ended): 300 more of them, answered,
// leave the process's address space as it was, while the script goes on.
TEST_F(Ipc, AnsweredAsyncCallsKeepNoThread) {
    long before = -1, after = -1;
    auto r = run_ipc_fed({"--script"}, {{"XDG_DATA_HOME", data_home}},
                         {{{}, {}, async_calls(1, 10)},
                          {"{\"call\":11,", {}, async_calls(12, 300), [&](pid_t h) { before = vm_size_kib(h); }},
                          {"{\"call\":312,", {}, {}, [&](pid_t h) { after = vm_size_kib(h); }}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 256 * 1024) << "KiB more after 300 answered calls";
}

} // namespace
} // namespace brackwen::testing
