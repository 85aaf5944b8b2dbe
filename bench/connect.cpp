// Connecting, direct and through three jump hosts, ours against OpenSSH's
// client, on loopback sshd whose sessions get an empty home (SetEnv HOME),
// so a shell starts at once without a profile to read. Two figures each:
//   whole process: from the start of a process to an open shell channel
//     and out again. Ours: `brackwen-ipc --script` running `connect_ssh`
//     (key login, pseudo-terminal and shell; the jump route as a saved host
//     naming three saved jump hosts) then `close_session`. OpenSSH:
//     `ssh -tt HOST exit` (key login, pseudo-terminal, a shell that exits),
//     with -J for the jumps.
//   in process: our `connect_route` alone (key exchange and login on every
//     hop, no channel), inside this process, against the same whole
//     `ssh -tt HOST exit` process.
// The sides take turns; prints the load at the start and min, median and
// max of each, with the ratio of the medians (ours / OpenSSH, lower is
// better).
//
//   bench-connect [rounds]      alternated rounds (default 10)

#include "loopback.hpp"
#include "run_spread.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace brackwen;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `command` through the shell and answers its output; a failure names it.
std::string output_of(const std::string& command) {
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) throw std::runtime_error("cannot start " + command);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    if (::pclose(child) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}


std::string json_text(const std::string& s) { return json::Value(s).dump(); }

std::string saved_host(const std::string& label, const test::Sshd& server, const fs::path& key,
                       const std::string& proxy_jump) {
    return R"({"cmd":"save_host","args":{"payload":{"id":null,"label":)" + json_text(label) +
           R"(,"group":"","folderId":null,"protocol":"ssh","host":"127.0.0.1","port":)" +
           std::to_string(server.port()) + R"(,"username":)" + json_text(test::current_user()) +
           R"(,"authType":"key","password":null,"clearPassword":false,"privateKeyPath":)" + json_text(key.string()) +
           R"(,"passphrase":null,"clearPassphrase":false,"ftpsImplicit":false,"defaultRemoteDir":null,"proxyJump":)" +
           (proxy_jump.empty() ? std::string("null") : json_text(proxy_jump)) + R"(,"colorTag":"#38bdf8"}}})";
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    auto home = dir.path() / "empty-home";
    fs::create_directories(home);
    std::vector<std::unique_ptr<test::Sshd>> servers;
    for (int i = 0; i < 4; ++i)
        servers.push_back(std::make_unique<test::Sshd>(
            dir.path() / ("s" + std::to_string(i)),
            test::SshdOptions{.authorized_keys = {key}, .extra_config = "SetEnv HOME=" + home.string() + "\n"}));
    auto trust = pin_servers(servers, dir.path() / "known_hosts");
    auto profile = [&](const test::Sshd& s) { return key_login(s, key); };

    // Our harness: its own data folder and home, the servers' keys trusted and the hosts saved once, untimed.
    std::string ipc = (fs::canonical("/proc/self/exe").parent_path() / "brackwen-ipc").string();
    auto ipc_root = dir.path() / "ipc";
    for (auto sub : {"data", "home", "runtime"}) fs::create_directories(ipc_root / sub);
    std::string ipc_env = "env HOME=" + (ipc_root / "home").string() + " XDG_DATA_HOME=" + (ipc_root / "data").string() +
                          " XDG_RUNTIME_DIR=" + (ipc_root / "runtime").string() + " ";
    auto run_script = [&](const fs::path& script) {
        return output_of(ipc_env + ipc + " --script < " + script.string() + " 2>&1");
    };
    {
        std::ofstream setup(dir.path() / "setup.jsonl");
        for (int i = 0; i < 4; ++i)
            setup << R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" << servers[i]->port()
                  << R"(","algorithm":"ssh-ed25519","fingerprint":)" << json_text(servers[i]->host_fingerprint())
                  << "}}\n";
        for (int i = 0; i < 3; ++i) setup << saved_host("jump" + std::to_string(i), *servers[i], key, "") << "\n";
        setup << saved_host("target", *servers[3], key, "jump0,jump1,jump2") << "\n";
    }
    auto saved = run_script(dir.path() / "setup.jsonl");
    auto at = saved.find(R"("label":"target")");
    auto id_at = saved.rfind(R"({"call":8,"ok":{"id":")", at);
    if (at == std::string::npos || id_at == std::string::npos) {
        std::fprintf(stderr, "saving the hosts failed:\n%s\n", saved.c_str());
        return 1;
    }
    id_at += std::string(R"({"call":8,"ok":{"id":")").size();
    std::string target_id = saved.substr(id_at, saved.find('"', id_at) - id_at);
    auto direct_script = dir.path() / "direct.jsonl";
    std::ofstream(direct_script)
        << R"({"cmd":"connect_ssh","args":{"hostId":null,"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":)"
        << servers[3]->port() << R"(,"username":)" << json_text(test::current_user())
        << R"(,"authType":"key","password":null,"privateKeyPath":)" << json_text(key.string())
        << R"(,"passphrase":null,"ftpsImplicit":false},"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})" << "\n"
        << R"({"cmd":"close_session","args":{"sessionId":"$1"}})" << "\n";
    auto jump_script = dir.path() / "jumps.jsonl";
    std::ofstream(jump_script) << R"({"cmd":"connect_ssh","args":{"hostId":")" << target_id
                               << R"(","cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})" << "\n"
                               << R"({"cmd":"close_session","args":{"sessionId":"$1"}})" << "\n";

    // OpenSSH: nested -J hops read the same -F file, so every setting lives there.
    auto config = dir.path() / "ssh_config";
    write_client_config(config, dir.path() / "known_hosts", key);
    std::string ssh = "ssh -tt -F " + config.string() + " -p " + std::to_string(servers[3]->port());
    std::string jumps;
    for (int i = 0; i < 3; ++i)
        jumps += (i ? "," : "") + test::current_user() + "@127.0.0.1:" + std::to_string(servers[i]->port());
    std::string ssh_direct = ssh + " 127.0.0.1 exit </dev/null >/dev/null 2>&1";
    std::string ssh_jumps = ssh + " -J " + jumps + " 127.0.0.1 exit </dev/null >/dev/null 2>&1";

    asio::io_context io;
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;
    auto in_process = [&](storage::ConnectionRoute stored) {
        auto route = session::to_ssh_route(std::move(stored));
        auto start = Clock::now();
        auto f = asio::co_spawn(io, ssh::connect_route(route, ctx), asio::use_future);
        io.restart();
        io.run();
        f.get();
        return seconds_since(start);
    };
    auto whole = [&](const std::string& command) {
        auto start = Clock::now();
        output_of(command);
        return seconds_since(start);
    };
    auto ours_whole = [&](const fs::path& script) {
        auto start = Clock::now();
        auto out = run_script(script);
        double s = seconds_since(start);
        if (out.find(R"({"call":2,"ok":null})") == std::string::npos)
            throw std::runtime_error("our connect failed:\n" + out);
        return s;
    };
    auto route = profile(*servers[3]);
    route.jump_hosts = {profile(*servers[0]), profile(*servers[1]), profile(*servers[2])};

    std::printf("load average at the start: %s\n", load().c_str());
    std::vector<double> direct_ours, direct_ssh, direct_inproc, jump_ours, jump_ssh, jump_inproc;
    for (int i = 0; i < rounds; ++i) {
        direct_ours.push_back(ours_whole(direct_script));
        direct_ssh.push_back(whole(ssh_direct));
        direct_inproc.push_back(in_process(profile(*servers[3])));
        jump_ours.push_back(ours_whole(jump_script));
        jump_ssh.push_back(whole(ssh_jumps));
        jump_inproc.push_back(in_process(route));
    }
    auto line = [](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
        auto o = spread(ours), t = spread(theirs);
        std::printf("%-40s ours %.3f / %.3f / %.3f s  ssh -tt %.3f / %.3f / %.3f s  ratio %.2f\n", what, o[0], o[1], o[2],
                    t[0], t[1], t[2], o[1] / t[1]);
    };
    std::printf("%d alternated rounds, min / median / max:\n", rounds);
    line("direct, process start to shell channel:", direct_ours, direct_ssh);
    line("direct, in process (connect_route):", direct_inproc, direct_ssh);
    line("3 jumps, process start to shell channel:", jump_ours, jump_ssh);
    line("3 jumps, in process (connect_route):", jump_inproc, jump_ssh);
}
