// The installer download against curl, each fetching 256 MiB from
// `openssl s_server -HTTP` (TLS 1.3) with a test CA into a file on the same
// disk. Every run is a process of its own, timed from its start to its exit,
// the sides taking turns:
//   ours:        receives into a staged file while hashing it (SHA-256), checks
//                the digest, syncs the file once and renames it into place;
//   curl -o:     receives into its file and does nothing more (no hash, no
//                sync): the figure the goal is set against (0.8 of its rate);
//   curl | tee | sha256sum, sync -d, mv: the same work as ours with standard
//                tools at their own pace (three processes in a pipeline).
// Both run OpenSSL on the socket themselves, curl with its own settings;
// ours lets OpenSSL read ahead up to 256 KiB and takes 32 KiB per read.
// Prints the load at the start, min, median and max of each side's rate, the
// ratios of the medians, and our peak RSS growth during the download.
//
//   bench-update_download [runs]      alternated runs of each side (default 5)

#include "core/openssl_handles.hpp"
#include "core/text.hpp"
#include "online/installer_download.hpp"
#include "peers/https_peer.hpp"
#include "run_spread.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

using namespace brackwen;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t size = 256u << 20;

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string digest_of_pattern() {
    openssl::DigestContext owned(EVP_MD_CTX_new());
    EVP_MD_CTX* c = owned.get();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t done = 0; done < size; done += block.size()) EVP_DigestUpdate(c, block.data(), block.size());
    unsigned char md[32];
    EVP_DigestFinal_ex(c, md, nullptr);
    return hex_lower(md);
}

// Ours, in a process of its own, on a runtime like the program's: one
// worker and a blocking pool. Prints the peak RSS growth in KiB.
int ours(const std::string& url, const std::string& expected, const fs::path& dir, const fs::path& ca) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto guard = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    online::DownloadJob job;
    job.url = url;
    job.expected_sha256 = expected;
    std::ifstream pem(ca);
    job.anchors_pem.assign(std::istreambuf_iterator<char>(pem), std::istreambuf_iterator<char>());
    job.directory = dir;
    job.file_executor = pool.get_executor();
    long rss_before = peak_rss_kib();
    int status = 0;
    try {
        asio::co_spawn(io, online::download_installer(std::move(job)), asio::use_future).get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "our download failed: %s\n", e.what());
        status = 1;
    }
    long growth = peak_rss_kib() - rss_before;
    guard.reset();
    worker.join();
    pool.join();
    std::printf("%ld\n", growth);
    return status;
}

double seconds_of(const std::string& command, long* printed = nullptr) {
    auto start = std::chrono::steady_clock::now();
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) throw std::runtime_error("cannot start " + command);
    long value = 0;
    int read = std::fscanf(child, "%ld", &value);
    int status = ::pclose(child);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0 || (printed && read != 1)) throw std::runtime_error("failed: " + command);
    if (printed) *printed = value;
    return seconds;
}


std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--ours") return ours(argv[2], argv[3], argv[4], argv[5]);
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    auto root = fs::temp_directory_path() / ("brackwen-bench-dl-" + std::to_string(::getpid()));
    fs::create_directories(root / "www");
    {
        std::ofstream out(root / "www" / "setup.exe", std::ios::binary);
        std::string head = "HTTP/1.0 200 ok\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        out << head;
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t done = 0; done < size; done += block.size()) out.write(block.data(), block.size());
    }
    std::string expected = digest_of_pattern();
    test::OpenSslHttpServer server(root / "www", "good", {"-tls1_3"});
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/setup.exe";
    std::string self = fs::canonical("/proc/self/exe").string();
    std::string ca = quoted(test::test_ca().ca());
    auto out = root / "out";

    std::printf("load average at the start: %s\n", load().c_str());
    std::vector<double> mine, plain, same, growth;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(out);
        fs::create_directories(out);
        long grew = 0;
        mine.push_back(seconds_of(self + " --ours '" + url + "' " + expected + " " + quoted(out) + " " + ca, &grew));
        growth.push_back(static_cast<double>(grew) / 1024.0);

        fs::remove_all(out);
        fs::create_directories(out);
        plain.push_back(seconds_of("curl -sS --cacert " + ca + " -o " + quoted(out / "setup.exe") + " '" + url + "'"));

        fs::remove_all(out);
        fs::create_directories(out);
        auto part = quoted(out / "setup.exe.part");
        std::string pipeline = "set -e; sum=$(curl -sS --cacert " + ca + " '" + url + "' | tee " + part +
                               " | sha256sum); [ \"${sum%% *}\" = " + expected + " ]; sync -d " + part + "; mv " +
                               part + " " + quoted(out / "setup.exe");
        same.push_back(seconds_of("sh -c '" + [&] {
            std::string escaped;
            for (char c : pipeline) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return escaped;
        }() + "'"));
    }
    std::error_code ec;
    fs::remove_all(root, ec);

    auto rates = [](const std::vector<double>& seconds) {
        std::vector<double> r;
        for (double s : seconds) r.push_back(static_cast<double>(size) / 1e6 / s);
        return spread(r);
    };
    auto o = rates(mine), c = rates(plain), s = rates(same), g = spread(growth);
    std::printf("update_download: 256 MiB over TLS 1.3 from openssl s_server -HTTP, %d alternated runs, MB/s min / median / max:\n",
                runs);
    std::printf("  ours (download + SHA-256 + sync + rename): %6.1f / %6.1f / %6.1f\n", o[0], o[1], o[2]);
    std::printf("  curl -o (download only):                   %6.1f / %6.1f / %6.1f\n", c[0], c[1], c[2]);
    std::printf("  curl | tee | sha256sum, sync -d, mv:       %6.1f / %6.1f / %6.1f\n", s[0], s[1], s[2]);
    std::printf("  ratio of the medians, ours / curl -o: %.2f (goal >= 0.8); ours / the same work: %.2f\n", o[1] / c[1],
                o[1] / s[1]);
    std::printf("  our peak RSS growth: %.1f / %.1f / %.1f MiB (goal < 16 MiB)\n", g[0], g[1], g[2]);
    return 0;
}
