// connect_remote_files over a live terminal's connection, end to end: the
// command harness with the real router against a real sshd. Once the
// terminals are open their host keys are unpinned, so a call that reuses a
// terminal's connection answers a connection, and one that connects anew
// meets the host-key question, naming the host it went to.

#include "core/json_read.hpp"
#include "peers/sshd.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace brackwen::test {
namespace {

using brackwen::testing::ProcessResult;
using brackwen::testing::run_ipc;
using Output = brackwen::testing::ScriptOutput;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RemoteFilesOverSession, ReuseRulesAndFallBack) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    const auto port = std::to_string(server.port());
    const std::string user = current_user();
    auto host = [&](const std::string& label, const std::string& address, const std::string& extra) {
        return R"({"cmd":"save_host","args":{"payload":{"label":")" + label +
               R"(","group":"","protocol":"ssh","host":")" + address + R"(","port":)" + port + R"(,"username":")" +
               user + R"(","authType":"password","password":"secret","colorTag":"")" + extra + "}}}\n";
    };
    auto quick = [&](const std::string& name) {
        return R"({"protocol":"ssh","host":"127.0.0.1","port":)" + port + R"(,"username":")" + name +
               R"(","authType":"password","password":"secret"})";
    };
    std::string upper = user;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    ASSERT_NE(upper, user);
    const std::string pin = "127.0.0.1:" + port;

    // Calls 1-9 set up: hosts A (127.0.0.1, a default folder) and B
    // (localhost), a terminal from A, a quick terminal, a local shell.
    std::string script = R"({"cmd":"get_startup_status"}
)" + host("a", "127.0.0.1", R"(,"defaultRemoteDir":"/tmp")") +
                         host("b", "localhost", "") +
                         R"({"cmd":"trust_host_key","args":{"hostPort":")" + pin +
                         R"(","algorithm":"ssh-ed25519","fingerprint":")" + server.host_fingerprint() + R"("}}
{"cmd":"connect_ssh","args":{"hostId":"$2.id","cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
{"cmd":"connect_ssh","args":{"quickConfig":)" + quick(user) +
                         R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
{"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:3"}}
{"cmd":"remove_trusted_host_key","args":{"hostPort":")" + pin + R"("}}
{"cmd":"get_startup_status"}
)";
    struct Case {
        const char* name;
        std::string args;
        std::string answer; // "reused", "challenge HOST:PORT" or an error text
    };
    const std::string a_id = R"("hostId":"$2.id")", b_id = R"("hostId":"$3.id")";
    const std::vector<Case> cases = {
        {"the session alone", R"({"sshSessionId":"$5"})", "reused"},
        {"the session and its own saved host", R"({"sshSessionId":"$5",)" + a_id + "}", "reused"},
        {"the session and another saved host", R"({"sshSessionId":"$5",)" + b_id + "}",
         "challenge localhost:" + port},
        {"the quick session and its exact config", R"({"sshSessionId":"$6","quickConfig":)" + quick(user) + "}",
         "reused"},
        {"the quick session and a user name in another case",
         R"({"sshSessionId":"$6","quickConfig":)" + quick(upper) + "}", "challenge " + pin},
        {"the quick session and a saved host", R"({"sshSessionId":"$6",)" + a_id + "}", "challenge " + pin},
        {"a local shell alone", R"({"sshSessionId":"$7"})",
         "Either hostId, quickConfig, or sshSessionId must be provided"},
        {"an unknown session and a saved host", R"({"sshSessionId":"no-such-session",)" + a_id + "}",
         "challenge " + pin},
    };
    const std::size_t first = 10;
    for (const auto& c : cases) script += R"({"cmd":"connect_remote_files","args":)" + c.args + "}\n";
    // The terminal from A closed: its id no longer reaches its connection.
    script += R"({"cmd":"close_session","args":{"sessionId":"$5"}}
{"cmd":"connect_remote_files","args":{"sshSessionId":"$5",)" + a_id + R"(}}
{"cmd":"connect_remote_files","args":{"sshSessionId":"$5"}}
{"cmd":"list_remote_dir","args":{"connId":")" + "$" + std::to_string(first) + R"(.connId","path":"/tmp"}}
)";
    ProcessResult r = run_ipc({"--script"},
                              {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                               {"HOME", (dir.path() / "home").string()}},
                              script);
    auto out = Output::parse(r.out, r.err);
    for (std::size_t call = 1; call < first; ++call) ASSERT_TRUE(out.answer(call).contains("ok")) << call << r.out;

    auto outcome = [](const json::Value& answer) -> std::string {
        if (answer.contains("ok")) return "reused";
        auto text = answer["err"].get<std::string>();
        if (!text.starts_with("HOST_KEY_CHALLENGE:")) return text;
        return "challenge " + json::Value::parse(text.substr(19))["hostPort"].get<std::string>();
    };
    const std::string home = ::getpwuid(::getuid())->pw_dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto answer = out.answer(first + i);
        EXPECT_EQ(outcome(answer), cases[i].answer) << answer;
        // The saved host's folder comes first; a quick session shows the home folder.
        if (answer.contains("ok")) {
            EXPECT_EQ(answer["ok"]["initialDir"], cases[i].args.find("$6") != std::string::npos ? home : "/tmp");
        }
    }
    std::size_t after = first + cases.size() + 1;
    EXPECT_EQ(outcome(out.answer(after)), "challenge " + pin);
    EXPECT_EQ(outcome(out.answer(after + 1)), "Either hostId, quickConfig, or sshSessionId must be provided");
    // A connection made over a terminal's route keeps that route: it lists
    // after the terminal has closed.
    auto listed = out.answer(after + 2);
    EXPECT_TRUE(listed.contains("ok")) << listed;
    // Only the two terminals ever logged in.
    EXPECT_EQ(count_of(server.log(), "Accepted password for"), 2u) << server.log();
}

} // namespace
} // namespace brackwen::test
