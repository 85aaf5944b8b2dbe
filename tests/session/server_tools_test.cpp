// tmux and server metrics over a live terminal's connection, through the
// command harness against real sshd: tmux on this host, a server without
// PATH, and a server whose forced command plays scripted answers.

#include "core/json_read.hpp"
#include "peers/sshd.hpp"
#include "session/server_metrics.hpp"
#include "session/tmux.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

namespace brackwen::test {
namespace {

using brackwen::testing::run_ipc;

using Lines = brackwen::testing::ScriptOutput;

// Each test gets its own temp dir. run feeds a command script to the app in --script mode and
// parses what it printed into numbered answers and channel events.
class ServerTools : public ::testing::Test {
protected:
    // run points HOME here, so the directory must exist before the first script runs.
    void SetUp() override { std::filesystem::create_directories(dir_.path() / "home"); }

    Lines run(const std::string& script) {
        // Data and home both point into the temp dir, and the shell is /bin/sh.
        auto r = run_ipc({"--script"},
                         {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                          {"HOME", (dir_.path() / "home").string()},
                          {"SHELL", "/bin/sh"}},
                         script);
        auto out = Lines::parse(r.out, r.err);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << out.raw;
        return out;
    }
    // Calls 1 and 2: trust the server and open a terminal on channel 1; its id is "$2".
    static std::string connect(const Sshd& server) {
        // trust_host_key pins the server's port and ed25519 fingerprint. connect_ssh then logs in
        // as the current user by password at 80 by 24, and sends channel events to channel 1.
        return R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" + std::to_string(server.port()) +
               R"(","algorithm":"ssh-ed25519","fingerprint":")" + server.host_fingerprint() + "\"}}\n" +
               R"({"cmd":"connect_ssh","args":{"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":)" +
               std::to_string(server.port()) + R"(,"username":")" + current_user() +
               R"(","authType":"password","password":"secret"},"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
)";
    }
    std::string tmux(const std::string& args) {
        // Uses the same TMUX_TMPDIR that the sshd sets with SetEnv, so tmux run here and tmux run
        // over SSH reach the same tmux server.
        return run_command("TMUX_TMPDIR=" + shell_quote((dir_.path() / "tmux").string()) + " tmux " + args);
    }

    TempDir dir_;
};

TEST_F(ServerTools, TmuxListAttachDetachAndFailures) {
    std::filesystem::create_directories(dir_.path() / "tmux");
    SshdOptions options;
    options.extra_config = "SetEnv TMUX_TMPDIR=" + (dir_.path() / "tmux").string() + "\n";
    Sshd server(dir_.path() / "sshd", options);

    // No tmux sessions exist yet. The list comes back empty, a list from another window is
    // refused, and an id other than the terminal's finds no open session. A tmux id of 4294967296,
    // one more than the largest unsigned 32-bit value, is refused as invalid.
    auto empty = run(connect(server) + R"({"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
{"cmd":"list_tmux_sessions","window":"other","args":{"sessionId":"$2"}}
{"cmd":"list_tmux_sessions","args":{"sessionId":"00000000-0000-4000-8000-000000000000"}}
{"cmd":"attach_tmux_session","args":{"sourceSessionId":"$2","tmuxId":"$$4294967296","cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
)");
    ASSERT_TRUE(empty.answer(2).contains("ok")) << empty.raw;
    EXPECT_EQ(empty.answer(3)["ok"], json::Value::array()) << empty.raw;
    EXPECT_EQ(empty.error(4), "tmux is available in the main window");
    EXPECT_EQ(empty.error(5), "The selected SSH session has closed");
    EXPECT_EQ(empty.error(6), "Invalid tmux session ID");
    // The refused attach sent nothing on its channel.
    EXPECT_TRUE(empty.channel(2).empty());

    tmux("new-session -d -s zeta -x 80 -y 24");
    // The name with a space checks that the listing keeps names whole.
    tmux("new-session -d -s 'alpha one' -x 80 -y 24");
    // tmux's own listing in the same "id name" lines, so the answer must match both its order and
    // its ids.
    auto expected = tmux("list-sessions -F '#{session_id} #{session_name}'");
    auto zeta = tmux("display-message -p -t zeta '#{session_id}'");
    // Drops tmux's trailing newline before the id is built.
    zeta.erase(zeta.find_last_not_of("\n") + 1);
    zeta = "$" + zeta; // the harness reads "$$" as a literal "$"

    // The detach keys go once tmux has drawn its status line ("[zeta]"):
    // typed sooner, they meet the pty's line discipline instead of tmux, which
    // on a busy machine echoed ^B and handed tmux a plain "d".
    auto listed = run(connect(server) + R"({"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
{"cmd":"attach_tmux_session","args":{"sourceSessionId":"$2","tmuxId":")" + zeta +
                      R"(","cols":90,"rows":20,"onEvent":"__CHANNEL__:2"}}
{"wait_for":["\"channel\":2","91,122,101,116,97,93"],"timeout_ms":10000}
)" + "{\"cmd\":\"write_session\",\"args\":{\"sessionId\":\"$4\",\"data\":[2,100]}}\n" +
                      R"({"wait_for":"Detached from tmux","timeout_ms":10000}
{"cmd":"attach_tmux_session","args":{"sourceSessionId":"$2","tmuxId":"$$99","cols":80,"rows":24,"onEvent":"__CHANNEL__:3"}}
{"wait_for":"TMUX_ATTACH_FAILED: tmux exited with status 1","timeout_ms":10000}
)");
    std::string got;
    // In this run, call 3 is the listing.
    auto list = listed.answer(3);
    for (const auto& s : list["ok"])
        got += s["id"].get<std::string>() + " " + s["name"].get<std::string>() + "\n";
    EXPECT_EQ(got, expected) << listed.answer(3);

    auto attached = listed.channel(2);
    // At least the connecting event, something in between, and the closing event.
    ASSERT_GE(attached.size(), 3u) << listed.raw;
    EXPECT_EQ(attached.front()["state"], "connecting");
    EXPECT_EQ(attached.front()["message"], "Opening tmux on " + current_user() + "@127.0.0.1");
    EXPECT_EQ(attached.back()["state"], "closed");
    EXPECT_EQ(attached.back()["message"], "Detached from tmux");
    auto failed = listed.channel(3);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["state"], "error");
    EXPECT_EQ(failed.back()["message"], "TMUX_ATTACH_FAILED: tmux exited with status 1");
    // Stops this test's tmux server so that it does not keep running after the test.
    tmux("kill-server");
}

TEST_F(ServerTools, TmuxClientKilledBySignal) {
    std::filesystem::create_directories(dir_.path() / "tmux");
    SshdOptions options;
    options.extra_config = "SetEnv TMUX_TMPDIR=" + (dir_.path() / "tmux").string() + "\n";
    Sshd server(dir_.path() / "sshd", options);
    tmux("new-session -d -s only -x 80 -y 24");
    auto id = tmux("display-message -p -t only '#{session_id}'");
    id.erase(id.find_last_not_of("\n") + 1);
    id = "$" + id; // the harness reads "$$" as a literal "$"
    // Kills the attached client from outside once it shows up.
    std::atomic<bool> stop{false};
    // Polls tmux every 50 ms for an attached client and kills the first one it finds, once.
    std::thread killer([&] {
        while (!stop) {
            // list-clients prints one pid per line; stoi reads the first of them.
            auto pids = tmux("list-clients -F '#{client_pid}'");
            if (!pids.empty()) {
                ::kill(std::stoi(pids), SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto out = run(connect(server) + R"({"cmd":"attach_tmux_session","args":{"sourceSessionId":"$2","tmuxId":")" + id +
                   R"(","cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
{"wait_for":"terminated by signal","timeout_ms":15000}
)");
    // Set only after run returns, so a thread that never saw a client still leaves its loop before
    // the join.
    stop = true;
    killer.join();
    tmux("kill-server");
    auto messages = out.channel(2);
    ASSERT_FALSE(messages.empty()) << out.raw;
    EXPECT_EQ(messages.back()["state"], "error");
    EXPECT_EQ(messages.back()["message"], "TMUX_ATTACH_FAILED: tmux terminated by signal KILL") << out.raw;
}

TEST_F(ServerTools, ServerWithoutToolsOrProc) {
    SshdOptions options;
    // With PATH pointing nowhere, the server finds neither tmux nor the tools that the metrics
    // script calls.
    options.extra_config = "SetEnv PATH=/nonexistent\n";
    Sshd server(dir_.path() / "sshd", options);
    auto out = run(connect(server) + R"({"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
{"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
{"cmd":"sample_server_metrics","window":"other","args":{"sessionId":"$2"}}
)");
    EXPECT_EQ(out.error(3), "TMUX_UNAVAILABLE: tmux is unavailable on the remote host") << out.raw;
    EXPECT_EQ(out.error(4), "The remote host could not provide metrics") << out.raw; // no df: status 43
    // Another window is refused even though the session is live.
    EXPECT_EQ(out.error(5), "Session tools are available in the main window");
}

// Reads name, value and unit triples, and returns the value in KiB for key, or 0 when key is not
// found.
std::uint64_t meminfo_kib(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> name >> value >> unit)
        if (name == key + ":") return value;
    return 0;
}

// The sshd runs on this host, so its sample must agree with this host's own /proc/meminfo and df.
TEST_F(ServerTools, MetricsAgreeWithThisHost) {
    Sshd server(dir_.path() / "sshd");
    auto out = run(connect(server) + R"({"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
{"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
{"cmd":"sample_server_metrics","args":{"sessionId":"$4"}}
)");
    auto sample = out.answer(3);
    ASSERT_TRUE(sample.contains("ok")) << out.raw;
    auto s = sample["ok"];
    // The record's keys in their order, as the harness printed them.
    EXPECT_TRUE(std::regex_search(out.raw, std::regex(R"("call":3,"ok":\{"cpuTotalTicks":\d+,"cpuIdleTicks":\d+,)"
                                                      R"("memoryTotalBytes":\d+,"memoryUsedBytes":\d+,"diskTotalBytes":\d+,)"
                                                      R"("diskUsedBytes":\d+\})")))
        << out.raw;
    EXPECT_EQ(s["memoryTotalBytes"].get<std::uint64_t>(), meminfo_kib("MemTotal") * 1024);
    // -P gives a header line and then one line per filesystem in 1024-byte blocks. tail keeps the
    // root's line, whose second field is the total.
    auto df = run_command("df -Pk / | tail -n 1");
    std::istringstream fields(df);
    std::string fs;
    std::uint64_t total = 0;
    fields >> fs >> total;
    EXPECT_EQ(s["diskTotalBytes"].get<std::uint64_t>(), total * 1024) << df;
    // Idle CPU ticks stay below the total, and used memory stays within the total.
    EXPECT_GT(s["cpuTotalTicks"].get<std::uint64_t>(), s["cpuIdleTicks"].get<std::uint64_t>());
    EXPECT_LE(s["memoryUsedBytes"].get<std::uint64_t>(), s["memoryTotalBytes"].get<std::uint64_t>());
    // Call 5 samples the local shell opened as call 4, which has no SSH session behind it.
    EXPECT_EQ(out.error(5), "The selected SSH session has closed"); // a local shell's id
}

// A forced command that records what it was asked to run and answers by the
// next line of a queue of modes; a terminal gets a plain shell.
class ScriptedServer : public ServerTools {
protected:
    // Writes the forced command. A terminal, with no SSH_ORIGINAL_COMMAND, gets an interactive
    // shell and takes no mode. Any other command is saved to command.<nanosecond time>, and its
    // mode is the first line of modes, removed once read, or else the contents of default. Byte
    // counts: metrics prints 47 bytes. metrics4096 adds 3952 on stdout and 97 on stderr, 4096 in
    // all; metrics4097 adds 98 on stderr, 4097 in all. The tmux modes print a 7-byte line first,
    // so 7 + 65529 = 65536 and 7 + 65530 = 65537.
    void SetUp() override {
        ServerTools::SetUp();
        remote_ = dir_.path() / "remote";
        std::filesystem::create_directories(remote_);
        std::ofstream(remote_ / "remote.sh") << R"SH(#!/bin/sh
dir=$(dirname "$0")
[ -z "$SSH_ORIGINAL_COMMAND" ] && exec /bin/sh -i
printf %s "$SSH_ORIGINAL_COMMAND" > "$dir/command.$(date +%s%N)"
mode=$(cat "$dir/default" 2>/dev/null)
if [ -s "$dir/modes" ]; then
    mode=$(head -n 1 "$dir/modes"); tail -n +2 "$dir/modes" > "$dir/modes.next"; mv "$dir/modes.next" "$dir/modes"
fi
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }
metrics() { printf 'CPU 1 2 3 4 5 6 7 8\nMEM 1000 250\nDISK 2000 500\n'; }
case "$mode" in
metrics) metrics ;;
metrics4096) metrics; fill 3952 x; fill 97 e >&2 ;;
metrics4097) metrics; fill 3952 x; fill 98 e >&2 ;;
tmux65536) printf '$1\tone\n'; fill 65529 x; fill 65536 e >&2 ;;
tmux65536out) printf '$1\tone\n'; fill 65529 x ;;
tmux65537) printf '$1\tone\n'; fill 65530 x ;;
tmux65537err) printf '$1\tone\n'; fill 65537 e >&2 ;;
badutf8) printf 'CPU 1 2 3 4 5 6 7 8\nMEM 1000 250\nDISK 2000 500\n\377' ;;
exit42) exit 42 ;;
exit3) metrics; exit 3 ;;
nostatus) kill -KILL $$ ;;
sleep) sleep 20 ;;
esac
exit 0
)SH";
        // Owner may read, write and run it, so sshd can run it as the same user.
        std::filesystem::permissions(remote_ / "remote.sh", std::filesystem::perms::owner_all);
    }
    // One mode per line, each taken by one command in the order the commands run.
    void modes(const std::string& lines) { std::ofstream(remote_ / "modes") << lines; }
    // Returns the recorded commands in run order: each file name ends in its run's nanosecond
    // time, so sorting by name orders them.
    std::vector<std::string> commands() {
        std::vector<std::filesystem::path> files;
        for (auto& e : std::filesystem::directory_iterator(remote_))
            if (e.path().filename().string().starts_with("command.")) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }
    SshdOptions forced(std::string more = {}) {
        SshdOptions options;
        // Every session on this server runs remote.sh; more appends further sshd settings.
        options.extra_config = "ForceCommand " + (remote_ / "remote.sh").string() + "\n" + more;
        return options;
    }
    std::filesystem::path remote_;
};

TEST_F(ScriptedServer, ExactCommandsLimitsAndStatuses) {
    Sshd server(dir_.path() / "sshd", forced());
    // The eleven modes line up with calls 3 to 13, one per sample or listing; the terminal takes
    // none.
    modes("metrics\ntmux65536out\nmetrics4096\nmetrics\ntmux65537\ntmux65537\nbadutf8\nexit42\nexit3\nnostatus\n"
          "nostatus\n");
    std::string sample = R"({"cmd":"sample_server_metrics","args":{"sessionId":"$2"}})"
                         "\n";
    std::string list = R"({"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}})"
                       "\n";
    auto out = run(connect(server) + sample + list + sample + sample + list + list + sample + sample + sample + sample +
                   list);
    // 4096 bytes of metrics output still parse. 65537 bytes of tmux stdout fail. The stray byte
    // after the records fails at index 47. Exit 42, and exit 3 even with good output, fail on
    // their status alone. A command killed before it gives a status fails both kinds of call.
    ASSERT_TRUE(out.answer(2).contains("ok")) << out.raw;
    EXPECT_EQ(out.answer(3)["ok"]["cpuTotalTicks"], 36) << out.raw;
    ASSERT_TRUE(out.answer(4).contains("ok")) << out.raw;
    EXPECT_EQ(out.answer(4)["ok"].size(), 1u);
    EXPECT_EQ(out.answer(5)["ok"]["diskUsedBytes"], 512000) << out.raw;
    ASSERT_TRUE(out.answer(6).contains("ok")) << out.raw;
    EXPECT_EQ(out.error(7), "tmux list output exceeded its limit");
    EXPECT_EQ(out.error(8), "tmux list output exceeded its limit");
    EXPECT_EQ(out.error(9), "Invalid metrics output: invalid utf-8 sequence of 1 bytes from index 47");
    EXPECT_EQ(out.error(10), "Metrics require a remote Linux host with /proc available");
    EXPECT_EQ(out.error(11), "The remote host could not provide metrics");
    EXPECT_EQ(out.error(12), "The remote host could not provide metrics");
    EXPECT_EQ(out.error(13), "The remote host could not list tmux sessions");

    auto seen = commands();
    // One command per call and none for the terminal, whose shell starts before anything is
    // recorded.
    ASSERT_EQ(seen.size(), 11u);
    // The metrics script and the listing command reach the server byte for byte.
    EXPECT_EQ(seen[0], session::server_metrics_script());
    EXPECT_EQ(seen[1], session::tmux_list_command());
}

// Output on standard error, over the limit and at it.
TEST_F(ScriptedServer, StandardErrorCountsAgainstTheLimit) {
    Sshd server(dir_.path() / "sshd", forced());
    // metrics4097 is one byte over, with 98 of its bytes on stderr. tmux65537err has 65537 bytes
    // on stderr alone. tmux65536 has 65536 bytes on each stream and is accepted.
    modes("metrics4097\ntmux65537err\ntmux65536\n");
    auto out = run(connect(server) + R"({"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
{"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
{"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
)");
    EXPECT_EQ(out.error(3), "Server metrics output exceeded its limit");
    EXPECT_EQ(out.error(4), "tmux list output exceeded its limit");
    EXPECT_EQ(out.answer(5)["ok"].size(), 1u);
}

TEST_F(ScriptedServer, ClosingTheTerminalEndsAWaitingSampleAndListingAtOnce) {
    Sshd server(dir_.path() / "sshd", forced());
    // Any command without a queued mode sleeps.
    std::ofstream(remote_ / "default") << "sleep\n";
    // The remote command sleeps 20 s and the deadline is 8 s: an answer within 5 s comes from the close.
    auto out = run(connect(server) + R"({"cmd":"sample_server_metrics","async":true,"args":{"sessionId":"$2"}}
{"cmd":"list_tmux_sessions","async":true,"args":{"sessionId":"$2"}}
{"sleep_ms":1000}
{"cmd":"close_session","args":{"sessionId":"$2"}}
{"wait_for":"\"call\":3,","timeout_ms":5000}
{"wait_for":"\"call\":4,","timeout_ms":5000}
)");
    // Both pending calls end because of the close, not because of their deadline.
    EXPECT_EQ(out.error(3), "The selected SSH session has closed") << out.raw;
    EXPECT_EQ(out.error(4), "The selected SSH session has closed") << out.raw;
}

TEST_F(ScriptedServer, NinthConcurrentSampleFailsAtOnceAndPermitsComeBack) {
    // Twenty sessions, so the server's own limit is not what refuses the ninth sample.
    Sshd server(dir_.path() / "sshd", forced("MaxSessions 20\n"));
    std::ofstream(remote_ / "default") << "sleep\n";
    std::string script = connect(server);
    // Calls 3 to 10. Each holds a permit while the remote command sleeps.
    for (int i = 0; i < 8; ++i) script += R"({"cmd":"sample_server_metrics","async":true,"args":{"sessionId":"$2"}})" "\n";
    // After a pause the ninth sample, call 11, is refused; call 12 then closes the session, which
    // ends the eight.
    script += R"({"sleep_ms":1500}
{"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
{"cmd":"close_session","args":{"sessionId":"$2"}}
)";
    // Waits for all eight answers, so their permits are back before call 13 asks again.
    for (int call = 3; call <= 10; ++call)
        script += "{\"wait_for\":\"\\\"call\\\":" + std::to_string(call) + ",\",\"timeout_ms\":5000}\n";
    // A permit is taken before the session is looked up: this answer shows one is free again.
    script += R"({"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
)";
    auto out = run(script);
    EXPECT_EQ(out.error(11), "Too many concurrent server samples") << out.raw;
    for (int call = 3; call <= 10; ++call) EXPECT_EQ(out.error(call), "The selected SSH session has closed") << call;
    EXPECT_EQ(out.error(13), "The selected SSH session has closed") << out.raw;
}

TEST_F(ScriptedServer, ChannelOpenRefusedGivesTheLibrarysText) {
    // With one session allowed and the terminal holding it, the server refuses the list and sample
    // channels.
    Sshd server(dir_.path() / "sshd", forced("MaxSessions 1\n"));
    auto out = run(connect(server) + R"({"cmd":"list_tmux_sessions","args":{"sessionId":"$2"}}
{"cmd":"sample_server_metrics","args":{"sessionId":"$2"}}
{"cmd":"attach_tmux_session","args":{"sourceSessionId":"$2","tmuxId":"$$1","cols":80,"rows":24,"onEvent":"__CHANNEL__:2"}}
)");
    // The library's own text, with no context of ours around it.
    for (int call : {3, 4}) {
        auto text = out.error(call);
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(text.starts_with("<no error")) << text;
        EXPECT_FALSE(text.starts_with("Opening the")) << text;
        EXPECT_FALSE(text.starts_with("Unable to")) << text;
    }
    // The attach error puts its own prefix before the same refusal.
    EXPECT_TRUE(out.error(5).starts_with("Failed to open the tmux terminal channel: ")) << out.raw;
}

} // namespace
} // namespace brackwen::test
