// The installer download against `curl -o`, both fetching 256 MiB from
// `openssl s_server -HTTP` (TLS 1.3) with a test CA: MB/s, the ratio, peak
// RSS growth. Ours receives into a staged file, hashes it with SHA-256 while
// it receives, syncs it once and renames it into place; curl receives into
// its file and does nothing more (no hash, no sync). Both run OpenSSL on the
// socket itself, curl with its own settings; ours lets OpenSSL read ahead up
// to 256 KiB and takes 32 KiB per read. Ours does more than the
// reference, so the goal is 0.8 of its rate, not 1.0.

#include "core/openssl_handles.hpp"
#include "core/text.hpp"
#include "online/installer_download.hpp"
#include "peers/https_peer.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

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

} // namespace

int main() {
    auto root = fs::temp_directory_path() / ("brackwen-bench-dl-" + std::to_string(::getpid()));
    fs::create_directories(root / "www");
    fs::create_directories(root / "ours");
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

    // Ours, on a runtime like the program's: one worker and a blocking pool.
    asio::io_context io;
    asio::thread_pool pool(2);
    auto guard = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    online::DownloadJob job;
    job.url = url;
    job.expected_sha256 = expected;
    job.anchors_pem = test::test_ca().ca_pem();
    job.directory = root / "ours";
    job.file_executor = pool.get_executor();
    long rss_before = peak_rss_kib();
    auto start = std::chrono::steady_clock::now();
    auto path = asio::co_spawn(io, online::download_installer(std::move(job)), asio::use_future).get();
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long rss_growth = peak_rss_kib() - rss_before;
    guard.reset();
    worker.join();
    pool.join();

    auto theirs_file = root / "curl.exe";
    std::string cmd = "curl -sS --cacert '" + test::test_ca().ca().string() + "' -o '" + theirs_file.string() + "' '" +
                      url + "'";
    start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    double mb = static_cast<double>(size) / 1e6;
    std::printf("update_download: 256 MiB over TLS 1.3 from openssl s_server -HTTP\n");
    std::printf("  ours (download + SHA-256 + sync + rename): %.2f s, %.1f MB/s -> %s\n", ours, mb / ours, path.c_str());
    std::printf("  curl -o:                                   %.2f s, %.1f MB/s%s\n", theirs, mb / theirs,
                rc == 0 ? "" : " (curl failed)");
    std::printf("  ratio (ours / reference rate): %.2f (goal >= 0.8)\n", theirs / ours);
    std::printf("  peak RSS growth: %.1f MiB (goal < 16 MiB)\n", static_cast<double>(rss_growth) / 1024.0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
