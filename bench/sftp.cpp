// File copies over SFTP on loopback: a new connection, then one file down and
// one up through the transfer manager's `start_transfer` (what the command
// runs), against OpenSSH `sftp -b` with `get -f`/`put -f` on the same sshd
// with the same cipher forced. Both sides sync what they write: a download
// is fsync'ed locally by both (ours its staged file before the rename,
// `get -f` its file after the copy), an upload is fsync'ed on the server by
// both (fsync@openssh.com; ours on its staged file before the rename). Every
// run is a child process of its own, so each side's time (connect, login,
// copy, sync, exit) and peak RSS are its own. The sides take turns; each
// copy is compared byte for byte with the source. Prints the load at the
// start, min, median and max of MB/s, the ratio of the medians (ours /
// OpenSSH, higher is better) and the largest peak RSS.
//
//   bench-sftp [--runs N] [MiB ...]      sizes to measure (default 256 64), N alternated runs (default 5)

#include "copy_runs.hpp"
#include "loopback.hpp"
#include "manager_copy.hpp"
#include "transfer/connect.hpp"
#include "run_spread.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            sizes_mib.push_back(std::stoull(argv[i]));
    }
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
    std::printf("load average at the start: %s\n", load().c_str());
    std::printf("sshd on 127.0.0.1:%s, cipher %s on both sides, %d alternated runs, min / median / max\n", port.c_str(),
                cipher, runs);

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
        // ours down, sftp down, ours up, sftp up
        std::vector<double> rates[4];
        long peak_kib[4] = {0, 0, 0, 0};
        for (int round = 0; round < runs; ++round) {
            Run r[4] = {ours("down"), openssh("down"), ours("up"), openssh("up")};
            for (int i = 0; i < 4; ++i) {
                rates[i].push_back(mbps(bytes, r[i].seconds));
                peak_kib[i] = std::max(peak_kib[i], r[i].peak_kib);
            }
        }
        for (int d = 0; d < 2; ++d) {
            auto o = spread(rates[2 * d]), s = spread(rates[2 * d + 1]);
            std::printf("%llu MiB %-4s ours %4.0f / %4.0f / %4.0f MB/s (peak RSS %ld MiB)  sftp -b %4.0f / %4.0f / %4.0f MB/s "
                        "(peak RSS %ld MiB)  ratio %.2f\n",
                        static_cast<unsigned long long>(mib), d == 0 ? "down" : "up", o[0], o[1], o[2],
                        peak_kib[2 * d] / 1024, s[0], s[1], s[2], peak_kib[2 * d + 1] / 1024, o[1] / s[1]);
        }
        std::fflush(stdout);
        fs::remove(copy);
        fs::remove(source);
    }
}
