// Connecting, direct and through three jump hosts, ours against OpenSSH's
// client, on loopback sshd whose sessions get an empty home (SetEnv HOME),
// so a shell starts at once without a profile to read. Both sides do the
// same key exchange: these servers offer curve25519-sha256 alone, and ssh
// is told the same (KexAlgorithms in its -F file, which the -J hops read
// too). A jump route is four connections, each with its own key exchange and
// login: ours opens each next one through the last, as ssh -J does. Two
// figures each:
//   whole process: from the start of a process to an open shell channel
//     and out again. Ours: `brackwen-ipc --script` running `connect_ssh`
//     (key login, pseudo-terminal and shell; the jump route as a saved host
//     naming three saved jump hosts) then `close_session`. OpenSSH:
//     `ssh -tt HOST exit` (key login, pseudo-terminal, a shell that exits),
//     with -J for the jumps.
//   in process: our `connect_route` alone (key exchange and login on every
//     hop, no channel), inside this process, against the same whole
//     `ssh -tt HOST exit` process.
// Beside each time, the CPU each side spent (median): a whole process's
// user and system time with its children's, and this process's for ours in
// process; not ssh's through jumps, whose hop processes end unwaited. Apart from these, one more line, which is not the same work:
// each side with its default key exchange on a fifth server that offers
// OpenSSH's defaults (ours negotiates curve25519-sha256, ssh
// sntrup761x25519-sha512@openssh.com), direct, whole process.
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
#include <sys/resource.h>
#include <time.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace brackwen;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr const char* kex = "curve25519-sha256";

// User and system time of the children waited for so far.
double children_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double own_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One timed run: wall clock and CPU, in seconds.
struct Run {
    double seconds = 0;
    double cpu = 0;
};

struct Runs {
    std::vector<double> seconds, cpu;
    void add(Run r) {
        seconds.push_back(r.seconds);
        cpu.push_back(r.cpu);
    }
};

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
    // The last offers OpenSSH's default key exchanges, the others one alone.
    for (int i = 0; i < 5; ++i)
        servers.push_back(std::make_unique<test::Sshd>(
            dir.path() / ("s" + std::to_string(i)),
            test::SshdOptions{.authorized_keys = {key},
                              .extra_config = "SetEnv HOME=" + home.string() + "\n" +
                                              (i < 4 ? std::string("KexAlgorithms ") + kex + "\n" : "")}));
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
        for (int i = 0; i < 5; ++i)
            setup << R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" << servers[i]->port()
                  << R"(","algorithm":"ssh-ed25519","fingerprint":)" << json_text(servers[i]->host_fingerprint())
                  << "}}\n";
        for (int i = 0; i < 3; ++i) setup << saved_host("jump" + std::to_string(i), *servers[i], key, "") << "\n";
        setup << saved_host("target", *servers[3], key, "jump0,jump1,jump2") << "\n";
    }
    auto saved = run_script(dir.path() / "setup.jsonl");
    auto at = saved.find(R"("label":"target")");
    // The fifth trust and the fourth save: call 9.
    const std::string target_answer = R"({"call":9,"ok":{"id":")";
    auto id_at = saved.rfind(target_answer, at);
    if (at == std::string::npos || id_at == std::string::npos) {
        std::fprintf(stderr, "saving the hosts failed:\n%s\n", saved.c_str());
        return 1;
    }
    id_at += target_answer.size();
    std::string target_id = saved.substr(id_at, saved.find('"', id_at) - id_at);
    auto direct_to = [&](const test::Sshd& server, const std::string& name) {
        auto script = dir.path() / name;
        std::ofstream(script)
            << R"({"cmd":"connect_ssh","args":{"hostId":null,"quickConfig":{"protocol":"ssh","host":"127.0.0.1","port":)"
            << server.port() << R"(,"username":)" << json_text(test::current_user())
            << R"(,"authType":"key","password":null,"privateKeyPath":)" << json_text(key.string())
            << R"(,"passphrase":null,"ftpsImplicit":false},"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})" << "\n"
            << R"({"cmd":"close_session","args":{"sessionId":"$1"}})" << "\n";
        return script;
    };
    auto direct_script = direct_to(*servers[3], "direct.jsonl");
    auto default_script = direct_to(*servers[4], "default.jsonl");
    auto jump_script = dir.path() / "jumps.jsonl";
    std::ofstream(jump_script) << R"({"cmd":"connect_ssh","args":{"hostId":")" << target_id
                               << R"(","cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})" << "\n"
                               << R"({"cmd":"close_session","args":{"sessionId":"$1"}})" << "\n";

    // OpenSSH: nested -J hops read the same -F file, so every setting lives there.
    auto config = dir.path() / "ssh_config";
    write_client_config(config, dir.path() / "known_hosts", key, std::string("KexAlgorithms ") + kex + "\n");
    auto default_config = dir.path() / "ssh_config_default";
    write_client_config(default_config, dir.path() / "known_hosts", key);
    std::string ssh = "ssh -tt -F " + config.string() + " -p " + std::to_string(servers[3]->port());
    std::string jumps;
    for (int i = 0; i < 3; ++i)
        jumps += (i ? "," : "") + test::current_user() + "@127.0.0.1:" + std::to_string(servers[i]->port());
    std::string ssh_direct = ssh + " 127.0.0.1 exit </dev/null >/dev/null 2>&1";
    std::string ssh_jumps = ssh + " -J " + jumps + " 127.0.0.1 exit </dev/null >/dev/null 2>&1";
    std::string ssh_default = "ssh -tt -F " + default_config.string() + " -p " + std::to_string(servers[4]->port()) +
                              " 127.0.0.1 exit </dev/null >/dev/null 2>&1";

    asio::io_context io;
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;
    auto in_process = [&](storage::ConnectionRoute stored) {
        auto route = session::to_ssh_route(std::move(stored));
        auto start = Clock::now();
        double cpu = own_cpu();
        auto f = asio::co_spawn(io, ssh::connect_route(route, ctx), asio::use_future);
        io.restart();
        io.run();
        f.get();
        return Run{seconds_since(start), own_cpu() - cpu};
    };
    auto whole = [&](const std::string& command) {
        auto start = Clock::now();
        double cpu = children_cpu();
        output_of(command);
        return Run{seconds_since(start), children_cpu() - cpu};
    };
    auto ours_whole = [&](const fs::path& script) {
        auto start = Clock::now();
        double cpu = children_cpu();
        auto out = run_script(script);
        Run run{seconds_since(start), children_cpu() - cpu};
        if (out.find(R"({"call":2,"ok":null})") == std::string::npos)
            throw std::runtime_error("our connect failed:\n" + out);
        return run;
    };
    auto route = profile(*servers[3]);
    route.jump_hosts = {profile(*servers[0]), profile(*servers[1]), profile(*servers[2])};

    std::printf("load average at the start: %s\n", load().c_str());
    Runs direct_ours, direct_ssh, direct_inproc, jump_ours, jump_ssh, jump_inproc, default_ours, default_ssh;
    for (int i = 0; i < rounds; ++i) {
        direct_ours.add(ours_whole(direct_script));
        direct_ssh.add(whole(ssh_direct));
        direct_inproc.add(in_process(profile(*servers[3])));
        jump_ours.add(ours_whole(jump_script));
        jump_ssh.add(whole(ssh_jumps));
        jump_inproc.add(in_process(route));
        default_ours.add(ours_whole(default_script));
        default_ssh.add(whole(ssh_default));
    }
    // ssh -J leaves its hop processes to end unwaited: their CPU never
    // reaches this process, so the jump lines give ours alone.
    auto line = [](const char* what, const Runs& ours, const Runs& theirs, bool their_cpu = true) {
        auto o = spread(ours.seconds), t = spread(theirs.seconds);
        std::printf("%-42s ours %.3f / %.3f / %.3f s  ssh -tt %.3f / %.3f / %.3f s  ratio %.2f  CPU ours %.3f s", what,
                    o[0], o[1], o[2], t[0], t[1], t[2], o[1] / t[1], spread(ours.cpu)[1]);
        if (their_cpu) std::printf(", ssh %.3f s", spread(theirs.cpu)[1]);
        std::printf("\n");
    };
    std::printf("%d alternated rounds, min / median / max, CPU median; both sides on %s:\n", rounds, kex);
    line("direct, process start to shell channel:", direct_ours, direct_ssh);
    line("direct, in process (connect_route):", direct_inproc, direct_ssh);
    line("3 jumps, process start to shell channel:", jump_ours, jump_ssh, false);
    line("3 jumps, in process (connect_route):", jump_inproc, jump_ssh, false);
    std::printf("(3 jumps: four key exchanges and logins, one on each hop)\n");
    std::printf("Not the same work: each side's default key exchange (ours curve25519-sha256, ssh "
                "sntrup761x25519-sha512@openssh.com):\n");
    line("direct, process start to shell channel:", default_ours, default_ssh);
}
