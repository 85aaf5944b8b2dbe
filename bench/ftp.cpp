// File copies over FTP and explicit FTPS on loopback: a new connection, then
// one file down and one up through the transfer manager's `start_transfer`
// (what the command runs), against curl on the same vsftpd. Every run is a
// child process of its own, so each side's time (connect, login, copy, exit)
// and peak RSS are its own; curl's download time includes `sync FILE`, as
// ours syncs before its rename. Best of 3 interleaved; each copy is compared
// byte for byte with the source. Prints MB/s, the ratio (ours / curl, higher
// is better) and RSS.
//
//   bench-ftp [MiB ...]      sizes to measure (default 256)

#include "copy_runs.hpp"
#include "loopback.hpp"
#include "manager_copy.hpp"
#include "peers/ftp_peers.hpp"
#include "peers/https_peer.hpp"
#include "transfer/ftp_driver.hpp"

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
#include <sstream>

using namespace brackwen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Child side: log in anonymously to 127.0.0.1:port (FTPS trusting `ca` when
// given) and copy one file.
int copy_once(const std::string& direction, std::uint16_t port, const std::string& ca, const std::string& local,
              const std::string& remote) {
    Workers workers;
    asio::thread_pool files(2);
    storage::ConnectionProfile profile;
    profile.protocol = ca.empty() ? HostProtocol::ftp : HostProtocol::ftps;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.username = "anonymous";
    transfer::FtpConnectOptions options;
    if (!ca.empty()) {
        std::ifstream in(ca);
        std::stringstream pem;
        pem << in.rdbuf();
        options.anchors_pem = pem.str();
    }
    options.files = files.get_executor();
    auto driver = asio::co_spawn(workers.io, transfer::connect_ftp(profile, options), asio::use_future).get();
    auto last = copy_through_manager(workers, std::move(driver), direction, local, remote);
    return copy_exit_code(last);
}


} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--copy")
        return copy_once(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], argv[5], argv[6]);

    std::vector<std::uint64_t> sizes_mib;
    for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::stoull(argv[i]));
    if (sizes_mib.empty()) sizes_mib = {256};

    test::TempDir dir;
    auto served = dir.path() / "served";
    fs::create_directories(served);
    auto local = dir.path() / "local";
    fs::create_directories(local);
    std::string self = fs::canonical("/proc/self/exe").string();
    std::string ca = test::test_ca().ca().string();

    for (auto tls : {test::FtpTls::none, test::FtpTls::explicit_tls}) {
        bool secure = tls != test::FtpTls::none;
        test::VsftpdPeer server(served, tls);
        std::string port = std::to_string(server.port());
        std::printf("vsftpd on 127.0.0.1:%s, %s\n", port.c_str(), secure ? "explicit FTPS" : "plain FTP");
        for (auto mib : sizes_mib) {
            std::uint64_t bytes = mib << 20;
            auto source_remote = served / "source.bin";
            auto source_local = local / "source.bin";
            write_random(source_local, bytes);
            fs::copy_file(source_local, source_remote, fs::copy_options::overwrite_existing);
            auto copy_remote = served / "copy.bin";
            auto copy_local = local / "copy.bin";
            auto ours = [&](const std::string& direction) {
                bool up = direction == "up";
                fs::remove(up ? copy_remote : copy_local);
                auto r = run_child({self, "--copy", direction, port, secure ? ca : "",
                                    (up ? source_local : copy_local).string(),
                                    (up ? copy_remote : source_remote).string()});
                if (!same_bytes(source_local, up ? copy_remote : copy_local))
                    throw std::runtime_error("our " + direction + "load differs from the source");
                return r;
            };
            auto curl = [&](const std::string& direction) {
                bool up = direction == "up";
                fs::remove(up ? copy_remote : copy_local);
                // vsftpd serves its folder as the login directory: names are relative to it.
                std::string url = "ftp://127.0.0.1:" + port + "/" + (up ? "copy.bin" : "source.bin");
                std::string tls_args = secure ? "--ssl-reqd --cacert '" + ca + "' " : "";
                std::string command =
                    up ? "curl -sS " + tls_args + "-T '" + source_local.string() + "' " + url
                       : "curl -sS " + tls_args + "-o '" + copy_local.string() + "' " + url + " && sync '" +
                             copy_local.string() + "'";
                auto r = run_child({"sh", "-c", command});
                if (!same_bytes(source_local, up ? copy_remote : copy_local))
                    throw std::runtime_error("curl " + direction + "load differs from the source");
                return r;
            };
            Run best[4];
            for (auto& b : best) b.seconds = 1e9;
            for (int round = 0; round < 3; ++round) {
                Run runs[4] = {ours("down"), curl("down"), ours("up"), curl("up")};
                for (int i = 0; i < 4; ++i) {
                    best[i].seconds = std::min(best[i].seconds, runs[i].seconds);
                    best[i].peak_kib = std::max(best[i].peak_kib, runs[i].peak_kib);
                }
            }
            for (int d = 0; d < 2; ++d) {
                const Run& o = best[2 * d];
                const Run& c = best[2 * d + 1];
                std::printf("%s %llu MiB %-4s ours %6.0f MB/s (peak RSS %ld MiB)  curl %6.0f MB/s (peak RSS %ld MiB)  "
                            "ratio %.2f\n",
                            secure ? "ftps" : "ftp ", static_cast<unsigned long long>(mib), d == 0 ? "down" : "up",
                            mbps(bytes, o.seconds), o.peak_kib / 1024, mbps(bytes, c.seconds), c.peak_kib / 1024,
                            c.seconds / o.seconds);
            }
            std::fflush(stdout);
            for (const auto& p : {source_remote, source_local, copy_remote, copy_local}) fs::remove(p);
        }
    }
}
