// Times a key login direct and through three jump hosts, ours against
// OpenSSH's `ssh -o BatchMode=yes ... true` (and -J), and prints the ratio.

#include "memory_pins.hpp"
#include "peers/sshd.hpp"
#include "session/ssh_client.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

using Pins = MemoryPins;

int main() {
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    std::vector<std::unique_ptr<test::Sshd>> servers;
    for (int i = 0; i < 4; ++i)
        servers.push_back(std::make_unique<test::Sshd>(dir.path() / ("s" + std::to_string(i)),
                                                       test::SshdOptions{.authorized_keys = {key}}));
    auto trust = std::make_shared<Pins>();
    std::ofstream known(dir.path() / "known_hosts");
    for (auto& s : servers) {
        trust->pins["127.0.0.1:" + std::to_string(s->port())] = {"ssh-ed25519", s->host_fingerprint()};
        known << s->known_hosts_line();
    }
    known.close();
    auto profile = [&](const test::Sshd& s) {
        storage::ConnectionProfile p;
        p.host = "127.0.0.1";
        p.port = s.port();
        p.username = test::current_user();
        p.auth_type = AuthType::key;
        p.private_key_path = key.string();
        return p;
    };
    asio::io_context io;
    session::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;
    const int rounds = 10;
    auto ours = [&](storage::ConnectionRoute route) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            auto f = asio::co_spawn(io, session::connect_route(route, ctx), asio::use_future);
            io.restart();
            io.run();
            f.get();
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    };
    // Nested -J hops read the same -F file, so every setting lives there.
    auto config = dir.path() / "ssh_config";
    std::ofstream(config) << "BatchMode yes\nUserKnownHostsFile " << (dir.path() / "known_hosts").string()
                          << "\nIdentityFile " << key.string() << "\nIdentitiesOnly yes\nUser " << test::current_user()
                          << "\n";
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
