// The harness ends with everything open and nothing closed by the script:
// a terminal, a local shell, an SFTP download of a large file in flight, an
// FTP connection, a forward with a client connected, a SOCKS5 proxy, an
// attached tmux session and a metrics sample, against real sshd, vsftpd
// and tmux. It must end cleanly and leave no staged file beside the download.

#include "peers/ftp_peers.hpp"
#include "peers/sshd.hpp"
#include "support/loopback_client.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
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

} // namespace
} // namespace brackwen::test
