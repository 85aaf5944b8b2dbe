// connect_ssh end to end: the command harness with the real router against a
// real sshd, its own data folder and home (so ~/.ssh/known_hosts is empty).

#include "core/json_read.hpp"
#include "peers/sshd.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace brackwen::test {
namespace {

using brackwen::testing::ProcessResult;
using brackwen::testing::run_ipc;

using Output = brackwen::testing::ScriptOutput;

// Each test runs the program in script mode with XDG_DATA_HOME and HOME inside its own temporary
// folder, so saved hosts and known hosts start empty.
class ConnectSsh : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the home folder is created here.
        std::filesystem::create_directories(dir_.path() / "home");
    }
    Output run(const std::string& script) {
        // Runs the program once with the whole script and parses its stdout and stderr into
        // per-call answers, channel messages and events.
        ProcessResult r = run_ipc({"--script"},
                                  {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                   {"HOME", (dir_.path() / "home").string()}},
                                  script);
        auto out = Output::parse(r.out, r.err);
        // An exit code of 2 fails the run itself; any other exit code is left to each test's own
        // checks.
        EXPECT_NE(r.exit_code, 2) << r.out << r.err;
        return out;
    }
    // Renders text as a JSON array of byte values, e.g. "hi" becomes [104,105]; the size check
    // leaves out the comma while out still holds only "[".
    static std::string bytes(const std::string& text) {
        std::string out = "[";
        for (unsigned char c : text) out += (out.size() > 1 ? "," : "") + std::to_string(c);
        return out + "]";
    }
    std::string trust(const Sshd& server) {
        return R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" + std::to_string(server.port()) +
               R"(","algorithm":"ssh-ed25519","fingerprint":")" + server.host_fingerprint() + "\"}}\n";
    }
    // Builds a quick connection for the current user with the given auth type; the password is
    // always "secret".
    std::string quick(const Sshd& server, const std::string& auth) {
        return R"({"protocol":"ssh","host":"127.0.0.1","port":)" + std::to_string(server.port()) + R"(,"username":")" +
               current_user() + R"(","authType":")" + auth + R"(","password":"secret"})";
    }

    TempDir dir_;
};

TEST_F(ConnectSsh, SavedHostChallengeThenTerminalUntilTheShellExits) {
    Sshd server(dir_.path() / "sshd");
    auto port = std::to_string(server.port());
    // Calls are numbered from 1 and wait_for lines are not counted: startup 1, save_host 2, first
    // connect 3, trust 4, second connect 5, write 6, list_hosts 7. "$2.id" and "$5" refer to
    // earlier results.
    auto out = run(R"({"cmd":"get_startup_status"}
{"cmd":"save_host","args":{"payload":{"label":"t","group":"","protocol":"ssh","host":"127.0.0.1","port":)" + port +
                   R"(,"username":")" + current_user() + R"(","authType":"password","password":"secret","colorTag":""}}}
{"cmd":"connect_ssh","args":{"hostId":"$2.id","cols":100,"rows":30,"onEvent":"__CHANNEL__:1"}}
)" + trust(server) + R"({"cmd":"connect_ssh","args":{"hostId":"$2.id","cols":100,"rows":30,"onEvent":"__CHANNEL__:2"}}
{"cmd":"write_session","args":{"sessionId":"$5","data":)" + bytes("echo hel''lo\nexit\n") + R"(}}
{"wait_for":"Remote shell exited"}
{"cmd":"list_hosts"}
)");
    // The first connect runs before the key is trusted, so it fails with a host-key challenge.
    auto challenge = out.answer(3);
    ASSERT_TRUE(challenge.contains("err")) << challenge;
    auto text = challenge["err"].get<std::string>();
    ASSERT_EQ(text.rfind("HOST_KEY_CHALLENGE:", 0), 0u) << text;
    // 19 is the length of "HOST_KEY_CHALLENGE:"; the rest of the text is the JSON record.
    auto record = json::Value::parse(text.substr(19));
    EXPECT_EQ(record["status"], "unknown");
    EXPECT_EQ(record["hostPort"], "127.0.0.1:" + port);
    EXPECT_EQ(record["fingerprint"], server.host_fingerprint());

    std::vector<std::string> stages;
    // On channel 1 the route stops at hostKey; every message that is not a route stage must be a
    // connecting status.
    for (const auto& m : out.channel(1)) {
        if (m["type"] == "sshRoute") stages.push_back(m["stage"].get<std::string>());
        else EXPECT_EQ(m["state"], "connecting") << m;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"dns", "tcp", "handshake", "hostKey"}));

    ASSERT_TRUE(out.answer(5).contains("ok")) << out.answer(5);
    auto messages = out.channel(2);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["message"], "Connecting to " + current_user() + "@127.0.0.1:" + port + "...");
    std::vector<std::string> order;
    // Flattens channel 2 into one label per message: the route stage, the status state, or "data".
    for (const auto& m : messages)
        order.push_back(m["type"] == "sshRoute" ? m["stage"].get<std::string>() : m["type"] == "status" ? m["state"].get<std::string>() : "data");
    auto connected = std::find(order.begin(), order.end(), "connected");
    ASSERT_NE(connected, order.end());
    // "connected" must come right after the terminal stage or after shell output.
    EXPECT_EQ(*(connected - 1) == "terminal" || *(connected - 1) == "data", true);
    EXPECT_NE(out.data(2).find("hello"), std::string::npos) << out.data(2);
    EXPECT_EQ(messages.back()["type"], "status");
    EXPECT_EQ(messages.back()["state"], "closed");
    EXPECT_EQ(messages.back()["message"], "Remote shell exited (status 0)");
    // The session closes exactly once, as the last message, with the remote exit status 0.
    EXPECT_EQ(std::count(order.begin(), order.end(), "closed"), 1);

    auto hosts = out.answer(7);
    ASSERT_TRUE(hosts.contains("ok"));
    // A successful connect stamps lastConnectedAt on the saved host.
    EXPECT_FALSE(hosts["ok"][0]["lastConnectedAt"].is_null()) << hosts;
}

// A key made by generate_ssh_keypair with a passphrase logs in, given as a
// quick connection and as a saved host whose passphrase is sealed in the
// vault; a wrong or missing passphrase says so.
TEST_F(ConnectSsh, GeneratedEncryptedKeyLogsInWithItsPassphraseOnly) {
    auto made = run(R"({"cmd":"generate_ssh_keypair","args":{"name":"work","passphrase":"open sesame"}}
)");
    ASSERT_TRUE(made.answer(1).contains("ok")) << made.raw;
    // The key lands in .ssh under the HOME the fixture set, which is why "~/.ssh/work" resolves to
    // it below.
    auto key = (dir_.path() / "home" / ".ssh" / "work").string();
    ASSERT_EQ(made.answer(1)["ok"]["privateKeyPath"], key);

    // The server accepts only the generated key.
    Sshd server(dir_.path() / "sshd", {.authorized_keys = {key}});
    auto port = std::to_string(server.port());
    // Appends the passphrase fragment inside the quick connection; an empty argument adds no
    // passphrase field at all.
    auto with_key = [&](const std::string& passphrase) {
        return R"({"protocol":"ssh","host":"127.0.0.1","port":)" + port + R"(,"username":")" + current_user() +
               R"(","authType":"key","privateKeyPath":"~/.ssh/work")" + passphrase + "}";
    };
    auto connect = [](const std::string& target, int channel) {
        return R"({"cmd":"connect_ssh","args":{)" + target + R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:)" +
               std::to_string(channel) + "\"}}\n";
    };
    // Calls: startup 1, trust 2, connect with the right passphrase 3, write 4, wrong passphrase
    // (last letter's case changed) 5, no passphrase 6, save_host 7, connect to the saved host 8,
    // write 9.
    auto out = run(R"({"cmd":"get_startup_status"}
)" + trust(server) +
                   connect(R"("quickConfig":)" + with_key(R"(,"passphrase":"open sesame")"), 1) +
                   R"({"cmd":"write_session","args":{"sessionId":"$3","data":)" + bytes("exit 3\n") + R"x(}}
{"wait_for":"Remote shell exited (status 3)"}
)x" + connect(R"("quickConfig":)" + with_key(R"(,"passphrase":"open sesamE")"), 2) +
                   connect(R"("quickConfig":)" + with_key(""), 3) +
                   R"({"cmd":"save_host","args":{"payload":{"label":"k","group":"","protocol":"ssh","host":"127.0.0.1","port":)" +
                   port + R"(,"username":")" + current_user() +
                   R"(","authType":"key","privateKeyPath":"~/.ssh/work","passphrase":"open sesame","colorTag":""}}}
)" + connect(R"("hostId":"$7.id")", 4) +
                   R"({"cmd":"write_session","args":{"sessionId":"$8","data":)" + bytes("exit 4\n") + R"x(}}
{"wait_for":"Remote shell exited (status 4)"}
)x");
    ASSERT_TRUE(out.answer(3).contains("ok")) << out.raw << server.log();
    ASSERT_TRUE(out.answer(8).contains("ok")) << out.raw << server.log();
    // Both failures share this prefix (hop index, endpoint, auth failure, key path) and differ
    // only in their cause.
    const std::string failed = "SSH hop 1/1 (127.0.0.1:" + port + "): SSH authentication failed: Failed to load private key: " + key + ": ";
    EXPECT_EQ(out.answer(5)["err"], failed + "The passphrase is wrong");
    EXPECT_EQ(out.answer(6)["err"], failed + "The key is encrypted and no passphrase was given");
}

TEST_F(ConnectSsh, KeyboardInteractiveAnsweredThroughTheWindowAndResizeToZero) {
    Sshd server(dir_.path() / "sshd", {.keyboard_interactive = true});
    // Calls: startup 1, trust 2, async connect 3, answer from "other" 4, answer from main 5, empty
    // answer to the second round 6, resize 7, write 8. "$prompt" is the id from the awaited prompt
    // event, and waiting for call 3's ok lets the connect finish before the resize.
    auto out = run(R"({"cmd":"get_startup_status"}
)" + trust(server) + R"({"cmd":"connect_ssh","async":true,"args":{"quickConfig":)" + quick(server, "interactive") +
                   R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:1","authAttemptId":"6f1c8a52-3b4e-4d0f-9a7c-2e5b8d1f0a63"}}
{"wait_for":"ssh-auth-prompt"}
{"cmd":"respond_ssh_auth","window":"other","args":{"id":"$prompt","answers":["secret"]}}
{"cmd":"respond_ssh_auth","args":{"id":"$prompt","answers":["secret"]}}
{"wait_for":"\"prompts\":[]"}
{"cmd":"respond_ssh_auth","args":{"id":"$prompt","answers":[]}}
{"wait_for":"\"call\":3,\"ok\""}
{"cmd":"resize_session","args":{"sessionId":"$3","cols":0,"rows":0}}
{"sleep_ms":200}
{"cmd":"write_session","args":{"sessionId":"$3","data":)" + bytes("stty size\nexit\n") + R"(}}
{"wait_for":"Remote shell exited"}
)");
    auto prompts = out.events("ssh-auth-prompt");
    // OpenSSH follows the password round with one without questions.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0]["window"], "main");
    EXPECT_EQ(prompts[0]["payload"]["prompts"], json::Value::parse(R"([{"text":"Password: ","echo":false}])"));
    // The prompt was shown in main, so an answer from "other" is refused.
    EXPECT_EQ(out.answer(4)["err"], "SSH prompt is no longer available");
    EXPECT_TRUE(out.answer(5).contains("ok"));
    // Both rounds, the password one and the one without questions, are dismissed.
    EXPECT_EQ(out.events("ssh-auth-dismiss").size(), 2u);
    ASSERT_TRUE(out.answer(3).contains("ok")) << out.answer(3) << server.log();
    // After a resize to 0 by 0, stty reports 1 row and 1 column.
    EXPECT_NE(out.data(1).find("1 1"), std::string::npos) << out.data(1);
}

TEST_F(ConnectSsh, CancelDuringAPromptEndsTheAttemptAndWithdrawsThePrompt) {
    Sshd server(dir_.path() / "sshd", {.keyboard_interactive = true});
    // Calls: startup 1, trust 2, async connect with an attempt id 3, cancel 4, password connect
    // with the same id 5, connect with id "nope" and no target 6.
    auto out = run(R"({"cmd":"get_startup_status"}
)" + trust(server) + R"({"cmd":"connect_ssh","async":true,"args":{"quickConfig":)" + quick(server, "interactive") +
                   R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:1","authAttemptId":"6f1c8a52-3b4e-4d0f-9a7c-2e5b8d1f0a63"}}
{"wait_for":"ssh-auth-prompt"}
{"cmd":"cancel_ssh_attempt","args":{"id":"6f1c8a52-3b4e-4d0f-9a7c-2e5b8d1f0a63"}}
{"wait_for":"\"call\":3,\"err\""}
{"wait_for":"ssh-auth-dismiss"}
{"cmd":"connect_ssh","args":{"quickConfig":)" + quick(server, "password") +
                   R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:2","authAttemptId":"6f1c8a52-3b4e-4d0f-9a7c-2e5b8d1f0a63"}}
{"cmd":"connect_ssh","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:3","authAttemptId":"nope"}}
)");
    EXPECT_EQ(out.answer(3)["err"], "Connection attempt was cancelled") << out.raw;
    ASSERT_FALSE(out.events("ssh-auth-prompt").empty()) << out.raw;
    ASSERT_FALSE(out.events("ssh-auth-dismiss").empty()) << out.raw;
    auto prompt_id = out.events("ssh-auth-prompt").at(0)["payload"]["id"];
    // The dismissal carries the same id as the prompt it withdraws.
    EXPECT_EQ(out.events("ssh-auth-dismiss").at(0)["payload"], prompt_id);
    EXPECT_EQ(out.answer(5)["err"], "Connection attempt was cancelled") << "remembered for 15 seconds";
    // The missing target is reported, not the malformed id.
    EXPECT_EQ(out.answer(6)["err"], "Either hostId or quickConfig must be provided");
}

TEST_F(ConnectSsh, RefusedFirstHopIsTransient) {
    // free_port gives a port that nothing listens on, so the TCP connect is refused and the error
    // carries the SSH_TRANSIENT_CONNECT prefix.
    auto port = std::to_string(free_port());
    auto out = run(R"({"cmd":"get_startup_status"}
{"cmd":"connect_ssh","args":{"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":)" + port +
                   R"(,"username":"u","authType":"password"},"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
)");
    EXPECT_EQ(out.answer(2)["err"], "SSH_TRANSIENT_CONNECT:SSH hop 1/1 (127.0.0.1:" + port +
                                        "): TCP connection failed: Connection refused");
}

// One route check for every road into the pipeline: a quick connection and a
// saved host, for a terminal and for remote files, refused with the same
// texts and after the "connecting" status, as before anything is sent.
TEST_F(ConnectSsh, BadRoutesAreRefusedTheSameForQuickAndSavedHosts) {
    auto endpoint = [](const std::string& protocol, const std::string& host) {
        return R"({"protocol":")" + protocol + R"(","host":")" + host +
               R"(","port":22,"username":"u","authType":"password"})";
    };
    // Calls: startup 1, ftp quick connection 2, blank host 3, save an ftp host 4, connect to it 5,
    // remote files with a blank host 6.
    auto out = run(R"({"cmd":"get_startup_status"}
{"cmd":"connect_ssh","args":{"quickConfig":)" + endpoint("ftp", "127.0.0.1") +
                   R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
{"cmd":"connect_ssh","args":{"quickConfig":)" + endpoint("ssh", "  ") +
                   R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
{"cmd":"save_host","args":{"payload":{"label":"f","group":"","protocol":"ftp","host":"127.0.0.1","port":22,"username":"u","authType":"password","colorTag":""}}}
{"cmd":"connect_ssh","args":{"hostId":"$4.id","cols":80,"rows":24,"onEvent":"__CHANNEL__:3"}}
{"cmd":"connect_remote_files","args":{"quickConfig":)" + endpoint("ssh", "  ") + R"(}}
)");
    const std::string protocol = "SSH route requires an SSH profile at every hop";
    const std::string fields = "SSH route requires a host, port and username at every hop";
    EXPECT_EQ(out.answer(2)["err"], protocol) << out.raw;
    EXPECT_EQ(out.answer(3)["err"], fields) << out.raw;
    EXPECT_EQ(out.answer(5)["err"], protocol) << out.raw;
    EXPECT_EQ(out.answer(6)["err"], fields) << out.raw;
    // Each terminal channel received only the connecting status, so the route was refused before
    // any stage was reported.
    for (int channel : {1, 2, 3}) {
        auto messages = out.channel(channel);
        ASSERT_EQ(messages.size(), 1u) << out.raw;
        EXPECT_EQ(messages[0]["state"], "connecting");
    }
}

// The harness ends while sessions are open and output is flowing, many times
// over: every run ends its sessions, joins its route threads and workers and
// exits cleanly. A task completing against a runtime already gone, or a route
// thread still in libssh while statics are destroyed, crashes or reports
// under the sanitizers.
TEST_F(ConnectSsh, HarnessExitsInOrderWithSessionsOpen) {
    Sshd server(dir_.path() / "sshd");
    auto connect = [&](int channel) {
        return R"({"cmd":"connect_ssh","args":{"quickConfig":)" + quick(server, "password") +
               R"(,"cols":80,"rows":24,"onEvent":"__CHANNEL__:)" + std::to_string(channel) + "\"}}\n";
    };
    // Steady output on one session while the harness ends; the other sits idle.
    auto script = "{\"cmd\":\"get_startup_status\"}\n" + trust(server) + connect(1) + connect(2) +
                  R"({"cmd":"write_session","args":{"sessionId":"$3","data":)" + bytes("seq 1 2000000\n") + "}}\n";
    // 100 runs in batches of 4 concurrent processes, each with its own data folder but a shared
    // home.
    constexpr int runs = 100;
    constexpr int at_once = 4;
    std::vector<std::string> failures;
    for (int first = 0; first < runs; first += at_once) {
        std::vector<std::future<ProcessResult>> batch;
        for (int i = first; i < std::min(runs, first + at_once); ++i) {
            auto data = dir_.path() / ("data" + std::to_string(i));
            // data is captured by value because it changes each iteration; script and dir_ are
            // captured by reference, and each batch is joined before the next one starts.
            batch.push_back(std::async(std::launch::async, [&, data] {
                return run_ipc({"--script"}, {{"XDG_DATA_HOME", data.string()}, {"HOME", (dir_.path() / "home").string()}},
                               script);
            }));
        }
        for (auto& f : batch) {
            auto r = f.get();
            // Both connects (calls 3 and 4) must succeed, or the run did not exit with sessions
            // open.
            bool connected = r.out.find("{\"call\":3,\"ok\"") != std::string::npos &&
                             r.out.find("{\"call\":4,\"ok\"") != std::string::npos;
            // A non-zero exit, any stderr output or a missing connect counts as a failure; the
            // output kept for the report is truncated.
            if (r.exit_code != 0 || !r.err.empty() || !connected)
                failures.push_back("exit " + std::to_string(r.exit_code) + "\n" + r.err.substr(0, 4000) +
                                   (connected ? "" : "\n" + r.out.substr(0, 2000)));
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed; the first:\n"
                                  << (failures.empty() ? "" : failures.front());
}

} // namespace
} // namespace brackwen::test
