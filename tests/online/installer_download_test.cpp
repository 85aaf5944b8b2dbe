/*
 * Tests download_and_launch, which fetches an installer over HTTPS into a directory and reports
 * progress. It checks an optional SHA-256, picks a file name that clashes with nothing already
 * there, and hands the finished path to a launch callback. The Download fixture builds each
 * DownloadJob with callbacks that record progress and launches under a mutex, because file work
 * runs on the TaskRunner's pool. A fake clock steps forward on each reading. Errors are caught as
 * their full chain, so each test checks the path, the error, the directory listing and the
 * recorded calls together.
 */
#include "core/error.hpp"
#include "core/text.hpp"
#include "online/installer_download.hpp"
#include "online/run_task.hpp"
#include "peers/https_peer.hpp"
#include "support/temp_dir.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <mutex>

namespace brackwen::online {
namespace {

using test::HttpReply;
using test::HttpsPeer;
using test::http_response;

// Hex SHA-256 of the data, passed as the expected hash for a served body.
std::string sha256_hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return hex_lower(md);
}

// Sorted, so the expected lists do not depend on directory iteration order.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The name is the last path segment with the query dropped. Characters outside the allowed set are
// removed, not decoded: %20 leaves 20, and # goes while the fragment text stays. An empty or
// dot-leading result falls back to a fixed name, and a URL with no path uses the host.
TEST(InstallerNames, FromTheFinalUrl) {
    struct Case {
        const char* url;
        const char* name;
    };
    const Case cases[] = {
        {"https://h/dl/Setup-2.0.exe?token=1", "Setup-2.0.exe"},
        {"https://h/dl/", "Olvam-update-setup.exe"},
        {"https://h/dl/%%%", "Olvam-update-setup.exe"},
        {"https://h/dl/.hidden", "Olvam-update-setup.exe"},
        {"https://update.example", "update.example"},
        {"https://h/my%20setup.exe", "my20setup.exe"},
        {"https://h/setup.exe#frag", "setup.exefrag"},
        {"https://h/../../etc/passwd", "passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
    // numbered_name puts " (n)" before the extension, or at the end when there is none. The hash
    // comparison ignores letter case and fails on different lengths.
    EXPECT_EQ(numbered_name("setup.exe", 2), "setup (2).exe");
    EXPECT_EQ(numbered_name("setup", 1), "setup (1)");
    EXPECT_TRUE(sha256_hex_equal("ABCdef", "abcDEF"));
    EXPECT_FALSE(sha256_hex_equal("abc", "abcd"));
}

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name holds spaces, quotes and a shell substitution, so any step that
        // splits or evaluates the path would fail or create pwned.
        dir = tmp.path() / "Down loads 'q' \"$(touch pwned)\"";
        std::filesystem::create_directory(dir);
    }

    struct Result {
        std::string path, error;
        std::vector<UpdateProgress> progress;
        std::vector<std::string> launched;
    };

    DownloadJob job(const std::string& url, std::optional<std::string> expected, Result& out) {
        DownloadJob j;
        j.url = url;
        j.expected_sha256 = std::move(expected);
        j.anchors_pem = test::test_ca().ca_pem();
        j.directory = dir;
        j.file_executor = runner.pool();
        // Progress and launch may be called off the test's thread, so both write under the mutex.
        j.progress = [&out, this](const UpdateProgress& p) {
            std::lock_guard lock(mutex);
            out.progress.push_back(p);
        };
        // When fail_launch is set the launch throws, to show what becomes of the downloaded file.
        j.launch = [&out, this](const std::string& path) {
            std::lock_guard lock(mutex);
            out.launched.push_back(path);
            if (fail_launch) throw std::runtime_error("xdg-open exited with status 3");
        };
        // Each reading of the clock is 200 ms after the one before.
        j.clock = [this] {
            std::lock_guard lock(mutex);
            now += std::chrono::milliseconds(clock_step);
            return now;
        };
        return j;
    }

    Result download(const std::string& url, std::optional<std::string> expected,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Result out;
        try {
            // run blocks until the task ends. On an Error only the error text is set and path
            // stays empty.
            out.path = runner.run(download_and_launch(job(url, std::move(expected), out), limit));
        } catch (const Error& e) {
            out.error = e.full_chain();
        }
        return out;
    }

    testing::TempDir tmp;
    std::filesystem::path dir;
    testing::TaskRunner runner;
    std::mutex mutex;
    std::chrono::steady_clock::time_point now{};
    // Set to 0 to freeze the fake clock.
    int clock_step = 200;
    bool fail_launch = false;
};

TEST_F(Download, StreamsVerifiesMovesAndLaunches) {
    // Several MiB, so the file is written in several batches while the body is read.
    std::string body(6 * 1024 * 1024 + 7, 'x');
    // Each byte depends on its position, so a batch written out of place or twice changes the
    // hash.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 65536);
    // The peer sends the reply 65536 bytes at a time.
    HttpsPeer peer("good", [&](const std::string&) { return HttpReply{http_response(200, body), 65536}; });
    // Spaces around the expected hash are ignored.
    auto r = download(peer.url("/dl/Setup.exe?x=1"), " " + sha256_hex(body) + " ");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.path, (dir / "Setup.exe").string());
    EXPECT_EQ(testing::read_file(r.path), body);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"Setup.exe"});
    EXPECT_EQ(r.launched, std::vector<std::string>{r.path});
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));

    ASSERT_GE(r.progress.size(), 4u);
    EXPECT_EQ(write_json(r.progress.front()), R"({"downloadedBytes":0,"totalBytes":null,"percent":0,"stage":"connecting"})");
    std::uint64_t last = 0;
    // Every entry between the first and the last two is a downloading update. Its counts rise
    // strictly and its percent is downloaded*100/total, rounded down.
    for (std::size_t i = 1; i + 2 < r.progress.size(); ++i) {
        EXPECT_EQ(r.progress[i].stage, "downloading");
        EXPECT_GT(r.progress[i].downloaded_bytes, last);
        last = r.progress[i].downloaded_bytes;
        EXPECT_EQ(r.progress[i].total_bytes, body.size());
        EXPECT_EQ(r.progress[i].percent, last * 100 / body.size());
    }
    auto n = r.progress.size();
    EXPECT_EQ(write_json(r.progress[n - 2]),
              R"({"downloadedBytes":6291463,"totalBytes":6291463,"percent":100,"stage":"verifying"})");
    EXPECT_EQ(write_json(r.progress[n - 1]),
              R"({"downloadedBytes":6291463,"totalBytes":6291463,"percent":100,"stage":"launching"})");
}

TEST_F(Download, QuickDownloadSendsOnlyTheFixedStages) {
    // With the clock frozen and no expected hash, only the connecting and launching stages are
    // reported.
    clock_step = 0;
    HttpsPeer peer("good", [](const std::string&) {
        // A Content-Length that is not a number leaves the total unknown, and the body runs until
        // the close.
        return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nabc", 0, {}, HttpReply::End::truncate};
    });
    auto r = download(peer.url("/s.exe"), std::nullopt);
    ASSERT_EQ(r.error, "");
    std::vector<std::string> stages;
    for (const auto& p : r.progress) stages.push_back(p.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "launching"}));
    EXPECT_EQ(r.progress.back().total_bytes, std::nullopt);
    EXPECT_EQ(testing::read_file(r.path), "abc");
}

TEST_F(Download, FailuresLeaveNoFile) {
    std::string body = "0123456789abcdefghij";
    struct Case {
        HttpReply reply;
        std::string expected_sha, error;
    };
    // The cases are a short body on close, a reset, a wrong hash, a 404, a declared size one byte
    // over 512 MiB, and chunked encoding. Each must leave the directory empty and launch nothing.
    const Case cases[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", 0, {}, HttpReply::End::truncate},
         sha256_hex(body), "Installer download ended early: 10 of 20 bytes"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", 0, {}, HttpReply::End::reset}, sha256_hex(body),
         "Connection reset by peer"},
        {{http_response(200, body)}, sha256_hex(body + "!"), "SHA-256 verification failed for downloaded update"},
        {{http_response(404, "")}, sha256_hex(body), "Download server returned HTTP 404"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 536870913\r\n\r\n"}, sha256_hex(body), "Installer exceeds maximum size"},
        {{http_response(200, "3\r\nabc\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}}, false)}, sha256_hex(body),
         "Chunked installer download is not supported; serve static files with Content-Length"},
    };
    for (const auto& c : cases) {
        HttpsPeer peer("good", [&](const std::string&) { return c.reply; });
        auto r = download(peer.url("/setup.exe"), c.expected_sha);
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(listing(dir).empty()) << c.error;
        EXPECT_TRUE(r.launched.empty()) << c.error;
    }
}

TEST_F(Download, NeverTouchesFilesAlreadyThere) {
    std::string body = "installer";
    // A .part symlink pointing outside the directory and an existing setup.exe are put in place
    // first. Both must survive untouched, the victim must keep its contents, and the download must
    // end as setup (1).exe.
    testing::write_file(tmp / "victim", "keep me");
    std::filesystem::create_symlink(tmp / "victim", dir / "setup.exe.part");
    testing::write_file(dir / "setup.exe", "older installer");
    HttpsPeer peer("good", [&](const std::string&) { return HttpReply{http_response(200, body)}; });
    auto r = download(peer.url("/setup.exe"), sha256_hex(body));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.path, (dir / "setup (1).exe").string());
    EXPECT_EQ(testing::read_file(r.path), body);
    EXPECT_EQ(testing::read_file(tmp / "victim"), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "setup.exe.part"));
    EXPECT_EQ(testing::read_file(dir / "setup.exe"), "older installer");
}

TEST_F(Download, TwoAtOnceGetTwoFiles) {
    std::string body(64 * 1024, 'b');
    // Pieces of 4096 bytes let the two downloads overlap.
    HttpsPeer peer("good", [&](const std::string&) { return HttpReply{http_response(200, body), 4096}; });
    Result a, b;
    // start returns a future without waiting, so both tasks run at once on the same io_context.
    auto fa = runner.start(download_and_launch(job(peer.url("/setup.exe"), sha256_hex(body), a), std::chrono::seconds(30)));
    auto fb = runner.start(download_and_launch(job(peer.url("/setup.exe"), sha256_hex(body), b), std::chrono::seconds(30)));
    auto pa = fa.get(), pb = fb.get();
    EXPECT_NE(pa, pb);
    EXPECT_EQ(testing::read_file(pa), body);
    EXPECT_EQ(testing::read_file(pb), body);
    // Both asked for setup.exe; one of them gets the numbered name.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"setup (1).exe", "setup.exe"}));
}

TEST_F(Download, TimeOutRemovesTheStagedFile) {
    std::string small(4096, 't');
    // Megabytes at once, then nothing: the limit passes while the file is being written.
    std::string large(24 * 1024 * 1024, 'l');
    // The first reply drips 100 bytes every 50 ms, about two seconds for 4096 bytes. The second
    // promises one byte more than it sends and keeps the connection open.
    const HttpReply cases[] = {
        {http_response(200, small), 100, std::chrono::milliseconds(50)},
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size() + 1) + "\r\n\r\n" + large, 0, {},
         HttpReply::End::keep_open},
    };
    for (const auto& reply : cases) {
        HttpsPeer peer("good", [&](const std::string&) { return reply; });
        auto start = std::chrono::steady_clock::now();
        auto r = download(peer.url("/setup.exe"), sha256_hex(small), std::chrono::milliseconds(400));
        EXPECT_EQ(r.error, "Timed out downloading update");
        // The 400 ms limit ends the download well before the body could finish, and the staged
        // file is removed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
        EXPECT_TRUE(listing(dir).empty()) << reply.bytes.size();
    }
}

TEST_F(Download, LaunchFailureKeepsTheInstaller) {
    fail_launch = true;
    HttpsPeer peer("good", [](const std::string&) { return HttpReply{http_response(200, "x")}; });
    auto r = download(peer.url("/setup.exe"), sha256_hex("x"));
    // The launch error is wrapped, and the verified installer stays under its final name.
    EXPECT_EQ(r.error, "Failed to open the downloaded installer: xdg-open exited with status 3");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"setup.exe"});
}

} // namespace
} // namespace brackwen::online
