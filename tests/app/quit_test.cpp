// The harness ends with everything open and nothing closed by the script:
// a terminal, a local shell, an SFTP download of a large file in flight, an
// FTP connection, a forward with a client connected, a SOCKS5 proxy, an
// attached tmux session and a metrics sample, against real sshd, vsftpd
// and tmux. It must end cleanly and leave no staged file beside the download.

#include "peers/ftp_peers.hpp"
#include "peers/silent_server.hpp"
#include "peers/sshd.hpp"
#include "support/loopback_client.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace brackwen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brackwen::testing::connect_loopback;

std::vector<std::string> staged_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tarnfield-")) found.push_back(e.path().string());
    return found;
}

TEST(Quit, EverythingOpenEndsCleanlyAndLeavesNoStagedFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "tmux");
    fs::create_directories(dir.path() / "remote");
    fs::create_directories(dir.path() / "down");
    fs::create_directories(dir.path() / "ftp");
    SshdOptions options;
    options.extra_config = "SetEnv TMUX_TMPDIR=" + (dir.path() / "tmux").string() + "\n";
    Sshd server(dir.path() / "sshd", options);
    VsftpdPeer ftp(dir.path() / "ftp");
    // Sparse: the server reads zeros far faster than the copy can end.
    auto big = dir.path() / "remote" / "big.bin";
    std::ofstream{big}.close();
    fs::resize_file(big, std::uintmax_t(1) << 30);
    auto tmux = "TMUX_TMPDIR=" + shell_quote((dir.path() / "tmux").string()) + " tmux ";
    run_command(tmux + "new-session -d -s quit -x 80 -y 24");
    auto tmux_id = run_command(tmux + "display-message -p -t quit '#{session_id}'");
    tmux_id.erase(tmux_id.find_last_not_of("\n") + 1);

    auto flag = dir.path() / "client-connected";
    auto forward_port = free_port();
    const auto call = brackwen::testing::script_call; // a script line
    nlohmann::json ssh = {{"protocol", "ssh"},       {"host", "127.0.0.1"},       {"port", server.port()},
                          {"username", current_user()}, {"authType", "password"}, {"password", "secret"}};
    nlohmann::json plain_ftp = {{"protocol", "ftp"},       {"host", "127.0.0.1"}, {"port", ftp.port()},
                                {"username", "anonymous"}, {"authType", "password"}, {"password", nullptr}};
    // The local shell says so once the test's client is through the forward.
    std::string wait_for_client = "while [ ! -e " + flag.string() + " ]; do sleep 0.02; done; printf '\\121\\132\\130\\n'\n";
    std::vector<std::uint8_t> typed(wait_for_client.begin(), wait_for_client.end());
    auto script =
        call("trust_host_key", {{"hostPort", "127.0.0.1:" + std::to_string(server.port())},
                                {"algorithm", "ssh-ed25519"},
                                {"fingerprint", server.host_fingerprint()}}) +
        call("connect_ssh", {{"quickConfig", ssh}, {"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}}) +
        call("connect_local_shell", {{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:2"}}) +
        call("connect_remote_files", {{"quickConfig", ssh}}) +
        call("start_transfer", {{"connId", "$4.connId"},
                                {"taskId", "big"},
                                {"direction", "download"},
                                {"localPath", (dir.path() / "down" / "big.bin").string()},
                                {"remotePath", big.string()},
                                {"onProgress", "__CHANNEL__:3"}}) +
        R"({"wait_for":"\"status\":\"running\""})" "\n" +
        call("connect_remote_files", {{"quickConfig", plain_ftp}}) +
        call("start_local_forward", {{"sessionId", "$2"},
                                     {"localPort", forward_port},
                                     {"remoteHost", "127.0.0.1"},
                                     {"remotePort", server.port()}}) +
        call("start_socks5_proxy", {{"sessionId", "$2"}, {"localPort", 0}}) +
        call("attach_tmux_session", {{"sourceSessionId", "$2"},
                                     {"tmuxId", "$" + tmux_id}, // "$$1" is read as "$1"
                                     {"cols", 80},
                                     {"rows", 24},
                                     {"onEvent", "__CHANNEL__:4"}}) +
        call("sample_server_metrics", {{"sessionId", "$2"}}) +
        call("write_session", {{"sessionId", "$3"}, {"data", typed}}) +
        R"({"wait_for":"81,90,88,13,10"})" "\n";

    auto running = std::async(std::launch::async, [&] {
        return brackwen::testing::run_ipc({"--script"},
                                          {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"HOME", (dir.path() / "home").string()},
                                           {"SHELL", "/bin/sh"}},
                                          script);
    });
    // A client through the forward: sshd's banner shows the tunnel is up.
    int client = -1;
    std::string banner;
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         client < 0 && running.wait_for(20ms) == std::future_status::timeout && std::chrono::steady_clock::now() < give_up;)
        client = connect_loopback(forward_port);
    if (client >= 0) {
        timeval tv{30, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        while (banner.find('\n') == std::string::npos) {
            auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            banner.append(buf, static_cast<std::size_t>(n));
        }
        std::ofstream(flag.string()) << "";
    }
    auto r = running.get();
    auto out = brackwen::testing::ScriptOutput::parse(r.out, r.err);
    EXPECT_TRUE(banner.starts_with("SSH-2.0-")) << banner << out.raw;
    char rest;
    // The program's end closed the client's tunnel.
    EXPECT_EQ(client >= 0 ? ::recv(client, &rest, 1, 0) : -2, 0);
    if (client >= 0) ::close(client);

    EXPECT_EQ(r.exit_code, 0) << out.raw;
    EXPECT_EQ(r.err.find("did not end in time"), std::string::npos) << r.err;
    for (int call_number = 1; call_number <= 11; ++call_number)
        EXPECT_TRUE(out.answer(call_number).contains("ok")) << call_number << ": " << out.answer(call_number).dump();
    EXPECT_EQ(staged_files(dir.path() / "down"), std::vector<std::string>{});
    run_command(tmux + "kill-server");
}

// An SFTP and an FTP download into `local`, an SFTP upload into `sftp_root`
// and an FTP upload into `ftp_root`, each on a connection of its own (FTP
// runs one copy at a time per connection) and each of a sparse file far
// bigger than what is copied before the test goes on.
class FourCopies {
public:
    explicit FourCopies(const fs::path& root, std::vector<std::string> ftp_options = {})
        : local_(root / "local"), sftp_root_(make(root / "sftp")), ftp_root_(make(root / "ftp")),
          sshd_(root / "sshd"), ftp_(ftp_root_, std::move(ftp_options)) {
        fs::create_directories(local_);
        for (auto big : {sftp_root_ / "big.bin", ftp_root_ / "big.bin", local_ / "big.bin"}) {
            std::ofstream{big}.close();
            fs::resize_file(big, std::uintmax_t(8) << 30);
        }
    }

    // Ends once all four copy, with call 9 answered ("{\"call\":9,").
    std::string script() const {
        const auto call = brackwen::testing::script_call;
        nlohmann::json ssh = {{"protocol", "ssh"},          {"host", "127.0.0.1"},    {"port", sshd_.port()},
                              {"username", current_user()}, {"authType", "password"}, {"password", "secret"}};
        nlohmann::json ftp = {{"protocol", "ftp"},   {"host", "127.0.0.1"},    {"port", ftp_.port()},
                              {"username", "user"}, {"authType", "password"}, {"password", "secret"}};
        auto copy = [&](int conn, const char* direction, const fs::path& local, const std::string& remote) {
            return call("start_transfer", {{"connId", "$" + std::to_string(conn) + ".connId"},
                                           {"taskId", "copy-" + std::to_string(conn)},
                                           {"direction", direction},
                                           {"localPath", local.string()},
                                           {"remotePath", remote},
                                           {"onProgress", "__CHANNEL__:" + std::to_string(conn)}});
        };
        std::string script = call("connect_remote_files", {{"quickConfig", ssh}}) +
                             call("connect_remote_files", {{"quickConfig", ssh}}) +
                             call("connect_remote_files", {{"quickConfig", ftp}}) +
                             call("connect_remote_files", {{"quickConfig", ftp}}) +
                             copy(1, "download", local_ / "sftp-down.bin", (sftp_root_ / "big.bin").string()) +
                             copy(2, "upload", local_ / "big.bin", (sftp_root_ / "up.bin").string()) +
                             // The FTP server's folder is its "/".
                             copy(3, "download", local_ / "ftp-down.bin", "/big.bin") +
                             copy(4, "upload", local_ / "big.bin", "/up.bin");
        for (int channel = 1; channel <= 4; ++channel)
            script += nlohmann::json{{"wait_for", {"{\"channel\":" + std::to_string(channel) + ",",
                                                   "\"status\":\"running\""}}}
                          .dump() +
                      "\n";
        return call("trust_host_key", {{"hostPort", "127.0.0.1:" + std::to_string(sshd_.port())},
                                       {"algorithm", "ssh-ed25519"},
                                       {"fingerprint", sshd_.host_fingerprint()}}) +
               shift_calls(script) + call("get_app_version", {});
    }

    // Every staged file on both sides.
    std::vector<std::string> staged() const {
        auto found = staged_files(local_);
        for (const auto& dir : {sftp_root_, ftp_root_})
            for (auto& f : staged_files(dir)) found.push_back(std::move(f));
        return found;
    }

    // Waits until each copy has staged its file, on the side it writes to;
    // false when the harness ends first.
    bool all_staged(pid_t harness) const {
        for (auto give_up = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < give_up;) {
            if (staged_files(local_).size() == 2 && staged_files(sftp_root_).size() == 1 &&
                staged_files(ftp_root_).size() == 1)
                return true;
            if (::kill(harness, 0) != 0) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    const PyFtpPeer& ftp() const { return ftp_; }

private:
    static fs::path make(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }
    // The connections are calls 2 to 5 once trust_host_key comes first.
    static std::string shift_calls(std::string script) {
        for (int conn = 4; conn >= 1; --conn) {
            auto from = "\"$" + std::to_string(conn) + ".connId\"";
            auto to = "\"$" + std::to_string(conn + 1) + ".connId\"";
            for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
                script.replace(at, from.size(), to);
        }
        return script;
    }

    fs::path local_, sftp_root_, ftp_root_;
    Sshd sshd_;
    PyFtpPeer ftp_;
};

// After the script's last line, a wait that only a signal ends.
const std::string endless_wait = R"({"wait_for":"never printed","timeout_ms":3600000})" "\n";

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, CancelsEveryCopyOnBothSidesAndEndsCleanly) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    FourCopies copies(dir.path());
    bool staged_before = false;
    auto r = brackwen::testing::run_ipc_fed(
        {"--script"},
        {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "home").string()}},
        {{{}, {}, copies.script() + endless_wait},
         {"{\"call\":9,", {}, {}, [&](pid_t harness) {
              staged_before = copies.all_staged(harness);
              ::kill(harness, GetParam());
          }}});
    auto out = brackwen::testing::ScriptOutput::parse(r.out, r.err);
    ASSERT_TRUE(staged_before) << out.raw;
    EXPECT_EQ(r.exit_code, 0) << out.raw;
    for (int call_number = 1; call_number <= 9; ++call_number)
        EXPECT_TRUE(out.answer(call_number).contains("ok")) << call_number << ": " << out.answer(call_number).dump();
    EXPECT_EQ(copies.staged(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(By, QuitSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A second signal while the quit still runs ends the harness there. The FTP
// server stops the harness when the quit's ABOR reaches it, so the second
// signal finds the quit under way, whatever the machine's load.
TEST(QuitSignal, SecondSignalDuringTheQuitEndsAtOnce) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    auto pid_file = dir.path() / "harness.pid";
    FourCopies copies(dir.path(), {"--stop-client-on", "ABOR", "--client-pid-file", pid_file.string()});
    bool staged_before = false;
    bool stopped_in_quit = false;
    auto r = brackwen::testing::run_ipc_fed(
        {"--script"},
        {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "home").string()}},
        {{{}, {}, copies.script() + endless_wait},
         {"{\"call\":9,", {}, {}, [&](pid_t harness) {
              std::ofstream(pid_file) << harness;
              staged_before = copies.all_staged(harness);
              ::kill(harness, SIGTERM);
              stopped_in_quit = brackwen::testing::wait_stopped(harness, 120s);
              ::kill(harness, SIGINT);
              ::kill(harness, SIGCONT);
          }}});
    auto out = brackwen::testing::ScriptOutput::parse(r.out, r.err);
    ASSERT_TRUE(staged_before) << out.raw;
    EXPECT_TRUE(stopped_in_quit) << out.raw;
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << out.raw;
}

// Two quit signals that land together, before the event loop has taken the
// first: the second still ends the harness at once. The harness is stopped
// while both are sent, so both are waiting when it goes on, whatever the
// machine's load. (Standard signals do not queue: two of one kind are one.)
TEST(QuitSignal, SecondSignalRightAfterTheFirstEndsAtOnce) {
    const std::pair<int, int> pairs[] = {{SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGINT, SIGHUP}};
    for (int round = 0; round < 4; ++round) {
        for (auto [first, second] : pairs) {
            TempDir dir;
            fs::create_directories(dir.path() / "home");
            bool stopped = false;
            auto r = brackwen::testing::run_ipc_fed(
                {"--script"},
                {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "home").string()}},
                {{{}, {}, brackwen::testing::script_call("get_app_version", {}) + endless_wait},
                 {"{\"call\":1,", {}, {}, [&, first = first, second = second](pid_t harness) {
                      ::kill(harness, SIGSTOP);
                      stopped = brackwen::testing::wait_stopped(harness, 30s);
                      ::kill(harness, first);
                      ::kill(harness, second);
                      ::kill(harness, SIGCONT);
                  }}});
            auto name = std::string(sigabbrev_np(first)) + " then " + sigabbrev_np(second);
            ASSERT_TRUE(stopped) << name << r.out << r.err;
            EXPECT_TRUE(r.exit_code == 128 + first || r.exit_code == 128 + second)
                << name << ": exit " << r.exit_code << "\n" << r.out << r.err;
        }
    }
}

// A connect that waits on a server that took the connection and never
// answers (a tarpit, an sshd past MaxStartups), directly or as the last hop
// behind a real jump host, for a terminal and for remote files. A signal
// ends it at once: the end of the program does not wait out the handshake's
// limit. (The end of a script's input waits for its calls, so only a signal
// or the window's close reaches a connect still waiting.)
struct WaitingConnect {
    const char* name;
    const char* command;
    bool behind_jump;
    friend void PrintTo(const WaitingConnect& c, std::ostream* os) { *os << c.name; }
};

class QuitDuringConnect : public ::testing::TestWithParam<WaitingConnect> {};

TEST_P(QuitDuringConnect, SignalEndsTheWaitAtOnceAndAnswersTheCall) {
    const auto& c = GetParam();
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    SilentServer silent;
    std::optional<Sshd> jump;
    const auto call = brackwen::testing::script_call;
    auto host = [&call](const std::string& label, std::uint16_t port, std::optional<std::string> proxy_jump) {
        nlohmann::json payload = {{"label", label},        {"group", ""},          {"protocol", "ssh"},
                                  {"host", "127.0.0.1"},   {"port", port},         {"username", current_user()},
                                  {"authType", "password"}, {"password", "secret"}, {"colorTag", ""}};
        if (proxy_jump) payload["proxyJump"] = *proxy_jump;
        return call("save_host", {{"payload", payload}});
    };
    std::string script;
    int calls = 0;
    if (c.behind_jump) {
        jump.emplace(dir.path() / "jump");
        script += host("jump", jump->port(), std::nullopt) +
                  call("trust_host_key", {{"hostPort", "127.0.0.1:" + std::to_string(jump->port())},
                                          {"algorithm", "ssh-ed25519"},
                                          {"fingerprint", jump->host_fingerprint()}});
        calls = 2;
    }
    script += host("silent", silent.port(), c.behind_jump ? std::optional<std::string>("jump") : std::nullopt);
    auto target = "$" + std::to_string(++calls) + ".id";
    nlohmann::json args = {{"hostId", target}};
    if (std::string(c.command) == "connect_ssh") args.update({{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}});
    auto connect = nlohmann::json{{"cmd", c.command}, {"args", args}, {"async", true}}.dump() + "\n";
    const int connect_call = ++calls;

    bool greeted = false;
    std::chrono::steady_clock::time_point signalled;
    auto r = brackwen::testing::run_ipc_fed(
        {"--script"},
        {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "home").string()}},
        {{{}, {}, script + connect + endless_wait},
         {{}, {}, {}, [&](pid_t harness) {
              // Our client has said its greeting and waits for the server's.
              greeted = silent.wait_for_ssh_greeting(60s);
              signalled = std::chrono::steady_clock::now();
              ::kill(harness, SIGTERM);
          }}});
    auto ended_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // The connect's answer, not the rest of the process's exit, which a
    // sanitizer build makes slow: before, nothing answered until the
    // handshake's 10 s limit had passed.
    auto answered = r.arrival_of("{\"call\":" + std::to_string(connect_call) + ",");
    auto answered_after =
        answered ? std::chrono::duration<double>(*answered - signalled).count() : ended_after;
    std::printf("%s: the connect answered %.3f s and the harness ended %.3f s after SIGTERM\n", c.name,
                answered_after, ended_after);
    auto out = brackwen::testing::ScriptOutput::parse(r.out, r.err);
    ASSERT_TRUE(greeted) << out.raw;
    EXPECT_EQ(r.exit_code, 0) << out.raw;
    EXPECT_EQ(r.err.find("did not end in time"), std::string::npos) << r.err;
    EXPECT_LT(answered_after, 1.0) << out.raw;
    EXPECT_EQ(out.error(connect_call), "The application is closing") << out.raw;
    for (int n = 1; n < connect_call; ++n) EXPECT_TRUE(out.answer(n).contains("ok")) << n << ": " << out.raw;
    // The jump host's forwarded connection went with the route.
    EXPECT_TRUE(silent.wait_all_closed(30s)) << out.raw;
}

INSTANTIATE_TEST_SUITE_P(By, QuitDuringConnect,
                         ::testing::Values(WaitingConnect{"TerminalDirect", "connect_ssh", false},
                                           WaitingConnect{"TerminalBehindJumpHost", "connect_ssh", true},
                                           WaitingConnect{"FilesDirect", "connect_remote_files", false},
                                           WaitingConnect{"FilesBehindJumpHost", "connect_remote_files", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace brackwen::test
