// The transfer manager's task table and records, the progress reporter on a
// set clock, and the shared path and time helpers.

#include "peers/ftp_peers.hpp"
#include "support/stopped_processes.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ftp_driver.hpp"
#include "transfer/transfer_manager.hpp"
#include "transfer/record_hold.hpp"
#include "transfer/sftp_peer.hpp"

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace brackwen::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }

TEST(TransferProgressReporter, ThrottlesRunningRecordsAndReportsTheLargerTotal) {
    std::vector<TransferProgress> sent;
    auto sink = [&](const TransferProgress& p) { sent.push_back(p); };
    fake_now = std::chrono::steady_clock::time_point(10s);
    auto r = transfer::TransferProgressReporter::start("t", 100, sink, &fake_clock);
    fake_now += 79ms;
    r.report(10); // too soon
    fake_now += 1ms;
    r.report(20);
    fake_now += 40ms;
    r.report(30); // 40 ms after the last record
    r.finish(150);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].status, TransferStatus::running);
    EXPECT_EQ(sent[0].bytes_transferred, 0u);
    EXPECT_EQ(sent[1].bytes_transferred, 20u);
    EXPECT_EQ(sent[1].speed_bytes_per_sec, 250u); // 20 bytes in 80 ms
    EXPECT_EQ(sent[2].status, TransferStatus::completed);
    EXPECT_EQ(sent[2].total_bytes, 150u);
    EXPECT_FALSE(sent[2].error.has_value());

    sent.clear();
    auto quick = transfer::TransferProgressReporter::start("q", 100, sink, &fake_clock);
    quick.finish(40); // under 1 ms: bytes x 1000, the announced total kept
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].speed_bytes_per_sec, 40000u);
    EXPECT_EQ(sent[1].total_bytes, 100u);
}

TEST(TransferHelpers, PathsTimesAndOrder) {
    struct Join {
        std::string dir, name, want;
    } joins[] = {{"/", "a", "/a"},     {"/home/u/", "a", "/home/u/a"}, {"/home/u//", "a", "/home/u/a"},
                 {"", "a", "/a"},      {"//", "a", "/a"},              {"docs", "a", "docs/a"}};
    for (auto& j : joins) EXPECT_EQ(transfer::join_remote_path(j.dir, j.name), j.want) << j.dir;

    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto part = transfer::staged_sibling_path("/var/www/index.html", "part");
    EXPECT_TRUE(std::regex_match(part.substr(0, 9), std::regex("/var/www/"))) << part;
    EXPECT_TRUE(std::regex_match(part.substr(9), std::regex("\\.tarnfield-part-" + std::string("[0-9a-f-]{36}"))));
    EXPECT_TRUE(std::regex_match(transfer::staged_sibling_path("index.html", "edit").substr(16), uuid));
    EXPECT_EQ(transfer::staged_sibling_path("/index.html", "part").substr(0, 12), "/.tarnfield-");
    EXPECT_NE(transfer::staged_sibling_path("/a", "part"), transfer::staged_sibling_path("/a", "part"));
    for (std::string bad : {"/var/www/", "/var/www/.", "/var/www/..", ""})
        EXPECT_EQ(failure_of([&] { transfer::staged_sibling_path(bad, "part"); }), "Invalid destination file path");

    EXPECT_EQ(transfer::format_unix_time(0), "1970-01-01 00:00");
    EXPECT_EQ(transfer::format_unix_time(4294967295u), "2106-02-07 06:28");
    EXPECT_EQ(transfer::permission_text(04755), "rwxr-xr-x");
    EXPECT_EQ(transfer::permission_text(0640), "rw-r-----");

    std::vector<FileEntry> entries;
    for (auto [name, dir] : {std::pair{"b.txt", false}, {"A", true}, {"a.txt", false}, {"B", true}, {"A.txt", false}})
        entries.push_back(FileEntry{name, name, dir, 0, std::nullopt, std::nullopt});
    transfer::sort_file_entries(entries);
    std::vector<std::string> order;
    for (auto& e : entries) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "a.txt", "A.txt", "b.txt"}));
}

struct ManagerRig {
    TempDir dir;
    Workers workers;
    SftpServerPeer peer;
    std::shared_ptr<transfer::TransferManager> manager = transfer::TransferManager::create();
    std::string conn;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<TransferProgress>> records;

    ManagerRig() {
        auto session = start_session(workers, peer);
        conn = manager->insert(std::make_shared<transfer::SftpDriver>(nullptr, session, asio::any_io_executor{}));
    }
    transfer::ProgressSink sink(std::function<void(const TransferProgress&)> also = nullptr) {
        return [this, also](const TransferProgress& p) {
            if (also) also(p);
            std::lock_guard lock(mutex);
            records[p.task_id].push_back(p);
            changed.notify_all();
        };
    }
    TransferProgress final_record(const std::string& task) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] {
            return !records[task].empty() && records[task].back().status != TransferStatus::running;
        });
        return records[task].back();
    }
    void start(const std::string& task, TransferDirection d, const fs::path& local, const fs::path& remote,
               transfer::ProgressSink s) {
        manager->start_transfer(conn, task, d, local.string(), remote.string(), std::move(s), workers.executor());
    }
};

TEST(TransferManager, TaskIdsFailuresAndCancel) {
    ManagerRig rig;
    std::ofstream(rig.dir / "big", std::ios::binary) << std::string(6 * 1024 * 1024, 'x');

    // A failure before the copy: one record, all numbers zero.
    rig.start("missing", TransferDirection::download, rig.dir / "out", rig.dir / "nope", rig.sink());
    auto failed = rig.final_record("missing");
    EXPECT_EQ(failed.status, TransferStatus::failed);
    EXPECT_EQ(failed.error, "Failed to stat remote file");
    EXPECT_EQ(failed.bytes_transferred + failed.total_bytes + failed.speed_bytes_per_sec, 0u);
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.records["missing"].size(), 1u);
    }
    // The id is free again once its record is out.
    EXPECT_FALSE(rig.manager->task_active("missing"));

    // A running task holds its id; an unknown connection is named first.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    std::atomic<bool> waited{false};
    auto slow = rig.sink([&, opened](const TransferProgress&) {
        if (!waited.exchange(true)) opened.wait_for(10s);
    });
    rig.start("dup", TransferDirection::upload, rig.dir / "big", rig.dir / "copy", slow);
    EXPECT_EQ(failure_of([&] { rig.start("dup", TransferDirection::upload, rig.dir / "big", rig.dir / "c2", {}); }),
              "Transfer task is already active");
    EXPECT_EQ(failure_of([&] {
                  rig.manager->start_transfer("other", "dup", TransferDirection::upload, "a", "b", {},
                                              rig.workers.executor());
              }),
              "Remote file connection not found");
    // Disconnecting cancels the running copy, which still cleans up after itself.
    rig.manager->disconnect(rig.conn);
    EXPECT_EQ(failure_of([&] { rig.manager->connection(rig.conn); }), "Remote file connection not found");
    rig.manager->cancel_transfer("unknown");
    gate->set_value();
    auto cancelled = rig.final_record("dup");
    EXPECT_EQ(cancelled.status, TransferStatus::cancelled);
    EXPECT_EQ(cancelled.error, "Transfer cancelled");
    EXPECT_FALSE(fs::exists(rig.dir / "copy"));
    for (auto& e : fs::directory_iterator(rig.dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".tarnfield-", 0), std::string::npos) << e.path();
}

// The program's end: an SFTP and an FTP download whose servers have stopped
// in the middle of them are cancelled, their waits end rather than run to a
// time limit, and their staged files are removed before close_all returns.
TEST(TransferManager, ClosingEndsStalledTransfersAndTakesNoMoreWork) {
    ManagerRig rig;
    TempDir ftp_root;
    write_file(ftp_root / "big", random_bytes(32 * 1024 * 1024, 9));
    test::VsftpdPeer vsftpd(ftp_root.path());
    storage::ConnectionProfile profile;
    profile.protocol = HostProtocol::ftp;
    profile.host = "127.0.0.1";
    profile.port = vsftpd.port();
    profile.username = "anonymous";
    auto ftp_conn = rig.manager->insert(rig.workers.run(transfer::connect_ftp(profile)));
    fs::create_directory(rig.dir / "ftp-down");
    // The copy's start record holds it until the server is stopped: then it
    // has begun, and all but what fits in the sockets' buffers is still to come.
    FirstRecordHold ftp_hold;
    rig.manager->start_transfer(ftp_conn, "ftp", TransferDirection::download, (rig.dir / "ftp-down" / "big").string(),
                                (ftp_root / "big").string(), ftp_hold.sink(rig.sink()), rig.workers.executor());
    ASSERT_TRUE(ftp_hold.reached_within(60s));
    StoppedProcesses stopped(vsftpd.pid());
    ftp_hold.release();

    // sftp-server fails a READ of a FIFO at once (it seeks), so the SFTP
    // server is stopped instead, from the download's start record on.
    fs::create_directory(rig.dir / "down");
    write_file(rig.dir / "stalled", random_bytes(8 * 1024 * 1024, 8));
    FirstRecordHold sftp_hold;
    rig.start("stalled", TransferDirection::download, rig.dir / "down" / "stalled", rig.dir / "stalled",
              sftp_hold.sink(rig.sink()));
    ASSERT_TRUE(sftp_hold.reached_within(60s));
    StoppedProcesses sftp_stopped(rig.peer.pid());
    sftp_hold.release();
    auto staged = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(rig.dir / "down")) names.push_back(e.path().filename().string());
        return names;
    };
    {
        std::unique_lock lock(rig.mutex);
        ASSERT_TRUE(rig.changed.wait_for(lock, 30s, [&] { return !rig.records["stalled"].empty(); }));
    }
    ASSERT_EQ(staged().size(), 1u);

    auto closing_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.manager->close_all(20s));
    auto closed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing_at);
    std::printf("[ closing  ] both stalled downloads ended %.1f ms after close_all began\n", closed.count());
    EXPECT_FALSE(rig.manager->task_active("stalled"));
    EXPECT_EQ(staged(), std::vector<std::string>{});
    auto last = rig.final_record("stalled");
    EXPECT_EQ(last.status, TransferStatus::cancelled);
    EXPECT_TRUE(stopped.still_stopped()) << stopped.states();
    EXPECT_TRUE(sftp_stopped.still_stopped()) << sftp_stopped.states();
    EXPECT_FALSE(rig.manager->task_active("ftp"));
    EXPECT_TRUE(fs::is_empty(rig.dir / "ftp-down"));
    EXPECT_EQ(rig.final_record("ftp").status, TransferStatus::cancelled);

    EXPECT_EQ(failure_of([&] { rig.manager->connection(rig.conn); }), "Remote file connection not found");
    EXPECT_EQ(failure_of([&] { rig.start("late", TransferDirection::download, rig.dir / "x", rig.dir / "y", {}); }),
              "Remote file connection not found");
    SftpServerPeer other_peer;
    auto another = start_session(rig.workers, other_peer);
    EXPECT_EQ(failure_of([&] {
                  rig.manager->insert(std::make_shared<transfer::SftpDriver>(nullptr, another, asio::any_io_executor{}));
              }),
              "The application is closing");
}

// A disconnect and the program's end both end every operation of the
// connection at once, with a text that says why: a listing or a tree delete
// whose FTP server answered LIST with 150 and then nothing, or whose SFTP
// server has stopped, and an operation queued behind it. The SFTP reply
// limit is far above the test's own bound: only the end can end them.
TEST(TransferManager, DisconnectAndQuitEndEveryOperationAtOnce) {
    struct Case {
        const char* row;
        bool sftp;
        bool tree;
        bool quit;
    } cases[] = {{"ftp listing, disconnect", false, false, false},
                 {"ftp tree delete, disconnect", false, true, false},
                 {"ftp listing, quit", false, false, true},
                 {"sftp listing, disconnect", true, false, false},
                 {"sftp tree delete, quit", true, true, true}};
    for (const auto& c : cases) {
        TempDir root;
        fs::create_directories(root / "tree" / "inner");
        write_file(root / "tree" / "inner" / "file", random_bytes(10, 1));
        Workers workers;
        auto manager = transfer::TransferManager::create();
        std::unique_ptr<test::PyFtpPeer> ftp;
        std::unique_ptr<SftpServerPeer> sftp;
        std::unique_ptr<StoppedProcesses> stopped;
        std::string conn;
        if (c.sftp) {
            sftp = std::make_unique<SftpServerPeer>();
            auto session = start_session(workers, *sftp);
            session->set_reply_timeout(120s);
            conn = manager->insert(std::make_shared<transfer::SftpDriver>(nullptr, session, asio::any_io_executor{}));
            stopped = std::make_unique<StoppedProcesses>(sftp->pid());
        } else {
            ftp = std::make_unique<test::PyFtpPeer>(root.path(), std::vector<std::string>{"--stalled-listing"});
            storage::ConnectionProfile profile;
            profile.protocol = HostProtocol::ftp;
            profile.host = "127.0.0.1";
            profile.port = ftp->port();
            profile.username = "user";
            profile.password = "secret";
            conn = manager->insert(workers.run(transfer::connect_ftp(profile)));
        }
        auto driver = manager->connection(conn);
        // The FTP server's root is the test's folder.
        auto tree = c.sftp ? (root / "tree").string() : std::string("/tree");
        auto stalled = c.tree ? asio::co_spawn(workers.executor(), driver->remove(tree, true), asio::use_future)
                              : asio::co_spawn(
                                    workers.executor(),
                                    [](std::shared_ptr<transfer::TransferDriver> d, std::string path) -> asio::awaitable<void> {
                                        auto listing = d->list_dir(std::move(path));
                                        co_await std::move(listing);
                                    }(driver, tree),
                                    asio::use_future);
        if (ftp) {
            auto listed = [&] {
                for (const auto& line : ftp->commands())
                    if (line.starts_with("LIST") || line.starts_with("MLSD")) return true;
                return false;
            };
            for (auto give_up = std::chrono::steady_clock::now() + 30s; !listed() && std::chrono::steady_clock::now() < give_up;)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(listed()) << c.row;
        } else {
            std::this_thread::sleep_for(100ms); // the requests are out, and the server does not read them
        }
        auto queued = asio::co_spawn(workers.executor(), driver->mkdir(c.sftp ? (root / "late").string() : "/late"),
                                     asio::use_future);
        auto ending_at = std::chrono::steady_clock::now();
        if (c.quit) {
            EXPECT_TRUE(manager->close_all(10s)) << c.row;
        } else {
            manager->disconnect(conn);
        }
        // Only a hang guard: without the end, both wait for as long as the server is silent.
        ASSERT_EQ(stalled.wait_for(20s), std::future_status::ready) << c.row;
        ASSERT_EQ(queued.wait_for(20s), std::future_status::ready) << c.row;
        auto ended = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ending_at);
        std::printf("[ ending   ] %s: ended %.1f ms after the end began\n", c.row, ended.count());
        std::string text = c.quit ? "The application is closing" : "The remote file connection was closed";
        EXPECT_EQ(failure_of([&] { stalled.get(); }), text) << c.row;
        EXPECT_EQ(failure_of([&] { queued.get(); }), text) << c.row;
        // A later call on a driver still held fails the same way, at once.
        EXPECT_EQ(failure_of([&] { workers.run(driver->home_dir()); }), text) << c.row;
        if (stopped) {
            EXPECT_TRUE(stopped->still_stopped()) << c.row << stopped->states();
        }
        EXPECT_TRUE(fs::exists(root / "tree" / "inner" / "file")) << c.row;
    }
}

// The program ends right after a cancel met a slow server (stopped, then
// going on again just before the end): the upload's REMOVE is answered
// before close_all returns, and no staged file stays on the server.
TEST(TransferManager, QuitAfterACancelOnASlowServerLeavesNoStagedFile) {
    for (auto pause : {0ms, 50ms}) {
        ManagerRig rig;
        write_file(rig.dir / "big", random_bytes(64 * 1024 * 1024, 5));
        fs::create_directory(rig.dir / "remote");
        FirstRecordHold hold;
        rig.start("up", TransferDirection::upload, rig.dir / "big", rig.dir / "remote" / "copy", hold.sink(rig.sink()));
        ASSERT_TRUE(hold.reached_within(60s));
        std::vector<std::string> staged_before;
        {
            StoppedProcesses stopped(rig.peer.pid());
            hold.release();
            // The socket and the upload's write-behind fill; then the copy waits on the server.
            std::this_thread::sleep_for(300ms);
            rig.manager->cancel_transfer("up");
            auto last = rig.final_record("up");
            EXPECT_EQ(last.status, TransferStatus::cancelled);
            EXPECT_TRUE(stopped.still_stopped()) << stopped.states();
            for (auto& e : fs::directory_iterator(rig.dir / "remote"))
                staged_before.push_back(e.path().filename().string());
        }
        ASSERT_EQ(staged_before.size(), 1u); // the removal waits for the server
        std::this_thread::sleep_for(pause);
        auto closing_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(rig.manager->close_all(10s));
        auto closed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing_at);
        std::printf("[ closing  ] quit %lld ms after the server went on: it took %.1f ms\n",
                    static_cast<long long>(pause.count()), closed.count());
        EXPECT_TRUE(fs::is_empty(rig.dir / "remote")) << pause.count() << " ms";
    }
}

} // namespace
} // namespace brackwen::testing
