// Times a key login direct and through three jump hosts, ours against
// OpenSSH's `ssh -o BatchMode=yes ... true` (and -J), and prints the ratio.

#include "loopback.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

int main() {
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    auto servers = start_key_servers(dir.path(), key, 4);
    auto trust = pin_servers(servers, dir.path() / "known_hosts");
    auto profile = [&](const test::Sshd& s) { return key_login(s, key); };
    asio::io_context io;
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;
    const int rounds = 10;
    auto ours = [&](storage::ConnectionRoute route) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto f = asio::co_spawn(io, ssh::connect_route(route, ctx), asio::use_future);
            io.restart();
            io.run();
            f.get();
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    };
    // Nested -J hops read the same -F file, so every setting lives there.
    auto config = dir.path() / "ssh_config";
    write_client_config(config, dir.path() / "known_hosts", key);
    std::string base = "ssh -F " + config.string();
    auto openssh = [&](const std::string& command) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) test::run_command(command);
        return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    };
    auto direct_ours = ours(profile(*servers[3]));
    auto direct_ssh = openssh(base + " -p " + std::to_string(servers[3]->port()) + " 127.0.0.1 true");
    auto route = profile(*servers[3]);
    route.jump_hosts = {profile(*servers[0]), profile(*servers[1]), profile(*servers[2])};
    std::string jumps;
    for (int i = 0; i < 3; ++i)
        jumps += (i ? "," : "") + test::current_user() + "@127.0.0.1:" + std::to_string(servers[i]->port());
    auto jump_ours = ours(route);
    // -J starts nested ssh processes that must see the same options.
    auto jump_ssh = openssh(base + " -J " + jumps + " -p " + std::to_string(servers[3]->port()) +
                            " 127.0.0.1 true");
    std::printf("direct:  ours %.3f s  openssh %.3f s  ratio %.2f\n", direct_ours, direct_ssh, direct_ours / direct_ssh);
    std::printf("3 jumps: ours %.3f s  openssh %.3f s  ratio %.2f\n", jump_ours, jump_ssh, jump_ours / jump_ssh);
}
