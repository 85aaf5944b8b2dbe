// File copies over SFTP on loopback: a new connection, then one file down and
// one up through the transfer manager's `start_transfer` (what the command
// runs), against OpenSSH `sftp -b` with `get -f`/`put -f` on the same sshd
// with the same cipher forced. Every run is a child process of its own, so
// each side's time (connect, login, copy, sync, exit) and peak RSS are its
// own. Best of 3 interleaved; each copy is compared byte for byte with the
// source. Prints MB/s, the ratio (ours / OpenSSH, higher is better) and RSS.
//
//   bench-sftp [MiB ...]      sizes to measure (default 256 64)

#include "copy_runs.hpp"
#include "loopback.hpp"
#include "manager_copy.hpp"
#include "transfer/connect.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <random>

using namespace brackwen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr const char* cipher = "aes128-gcm@openssh.com";

// Child side: connect with `key` to 127.0.0.1:port (pinned to `fingerprint`) and copy one file.
int copy_once(const std::string& direction, std::uint16_t port, const std::string& fingerprint, const fs::path& key,
              const std::string& local, const std::string& remote) {
    Workers workers;
    asio::thread_pool files(2);
    auto pins = std::make_shared<MemoryPins>();
    pins->pins["127.0.0.1:" + std::to_string(port)] = {"ssh-ed25519", fingerprint};
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = pins;
    ctx.file_executor = files.get_executor();
    storage::ConnectionRoute route;
    route.host = "127.0.0.1";
    route.port = port;
    route.username = test::current_user();
    route.auth_type = AuthType::key;
    route.private_key_path = key.string();

    auto opened = asio::co_spawn(workers.io, transfer::open_route_connection(route, ctx, files.get_executor()),
                                 asio::use_future)
                      .get();
    auto last = copy_through_manager(workers, std::move(opened.driver), direction, local, remote);
    // The route's thread ends after its last handle goes, which may be after
    // the join: exiting under it, the exit-time clean-up frees what that
    // thread still reads (a crash about one copy in a few hundred).
    if (!ssh::SshReactor::join_all(std::chrono::seconds(10))) {
        std::fprintf(stderr, "the SSH route did not end\n");
        return 1;
    }
    return copy_exit_code(last);
}


} // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--copy")
        return copy_once(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], argv[5], argv[6], argv[7]);

    std::vector<std::uint64_t> sizes_mib;
    for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::stoull(argv[i]));
    if (sizes_mib.empty()) sizes_mib = {256, 64};

    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    test::Sshd server(dir.path() / "server",
                      test::SshdOptions{.authorized_keys = {key}, .extra_config = std::string("Ciphers ") + cipher + "\n"});
    auto known = dir.path() / "known_hosts";
    std::ofstream(known) << server.known_hosts_line();
    auto config = dir.path() / "ssh_config";
    write_client_config(config, known, key, std::string("Ciphers ") + cipher + "\n");
    std::string self = fs::canonical("/proc/self/exe").string();
    std::string port = std::to_string(server.port());
    std::printf("sshd on 127.0.0.1:%s, cipher %s on both sides\n", port.c_str(), cipher);

    for (auto mib : sizes_mib) {
        std::uint64_t bytes = mib << 20;
        auto source = dir.path() / "source.bin";
        write_random(source, bytes);
        auto copy = dir.path() / "copy.bin";
        auto batch = dir.path() / "batch";
        auto ours = [&](const std::string& direction) {
            fs::remove(copy);
            auto local = direction == "up" ? source : copy;
            auto remote = direction == "up" ? copy : source;
            auto r = run_child({self, "--copy", direction, port, server.host_fingerprint(), key.string(), local.string(),
                                remote.string()});
            if (!same_bytes(source, copy)) throw std::runtime_error("our " + direction + "load differs from the source");
            return r;
        };
        auto openssh = [&](const std::string& direction) {
            fs::remove(copy);
            std::ofstream(batch) << (direction == "up" ? "put -f " + source.string() + " " + copy.string()
                                                       : "get -f " + source.string() + " " + copy.string())
                                 << "\n";
            auto r = run_child({"sftp", "-q", "-F", config.string(), "-P", port, "-b", batch.string(), "127.0.0.1"});
            if (!same_bytes(source, copy)) throw std::runtime_error("sftp " + direction + "load differs from the source");
            return r;
        };
        Run best[4];
        for (auto& b : best) b.seconds = 1e9;
        for (int round = 0; round < 3; ++round) {
            Run runs[4] = {ours("down"), openssh("down"), ours("up"), openssh("up")};
            for (int i = 0; i < 4; ++i) {
                best[i].seconds = std::min(best[i].seconds, runs[i].seconds);
                best[i].peak_kib = std::max(best[i].peak_kib, runs[i].peak_kib);
            }
        }
        for (int d = 0; d < 2; ++d) {
            const Run& o = best[2 * d];
            const Run& s = best[2 * d + 1];
            std::printf("%llu MiB %-4s ours %6.0f MB/s (peak RSS %ld MiB)  sftp -b %6.0f MB/s (peak RSS %ld MiB)  ratio %.2f\n",
                        static_cast<unsigned long long>(mib), d == 0 ? "down" : "up", mbps(bytes, o.seconds),
                        o.peak_kib / 1024, mbps(bytes, s.seconds), s.peak_kib / 1024, s.seconds / o.seconds);
        }
        std::fflush(stdout);
        fs::remove(copy);
        fs::remove(source);
    }
}
