// A cancel reaches a copy whose server has stopped answering. The server's
// process is stopped (SIGSTOP) in the middle of the copy, and the copy must
// end as cancelled while the server is still stopped, keeping nothing on the
// local side; once the server goes on, the connection works and nothing is
// left staged on the server.

#include "core/signal.hpp"
#include "peers/ftp_peers.hpp"
#include "support/stopped_processes.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ftp_driver.hpp"
#include "transfer/record_hold.hpp"
#include "transfer/sftp_peer.hpp"

#include <algorithm>
#include <cstdio>

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Protocol { sftp, ftp };

// A real server over `root` and a driver connected to it, local file work on
// a pool of its own as in the program.
struct Connected {
    Connected(Protocol protocol, const fs::path& root) {
        if (protocol == Protocol::sftp) {
            sftp = std::make_unique<SftpServerPeer>();
            server = sftp->pid();
            auto session = start_session(workers, *sftp);
            // Far above the test's own bound: only the cancel can end the stalled copy in time.
            session->set_reply_timeout(120s);
            driver = std::make_shared<transfer::SftpDriver>(nullptr, session, files.get_executor());
        } else {
            ftp = std::make_unique<test::VsftpdPeer>(root);
            server = ftp->pid();
            storage::ConnectionProfile profile;
            profile.protocol = HostProtocol::ftp;
            profile.host = "127.0.0.1";
            profile.port = ftp->port();
            profile.username = "anonymous";
            transfer::FtpConnectOptions options;
            options.files = files.get_executor();
            driver = workers.run(transfer::connect_ftp(profile, options));
        }
    }
    // Tasks may hold work on both pools: stop every thread, then destroy what
    // both hold queued, before either pool is freed.
    ~Connected() {
        workers.stop();
        files.stop();
        files.join();
        workers.drop_queued();
        files.shutdown();
    }
    Droppable<asio::thread_pool> files{2};
    Workers workers;
    std::unique_ptr<SftpServerPeer> sftp;
    std::unique_ptr<test::VsftpdPeer> ftp;
    pid_t server = -1;
    std::shared_ptr<transfer::TransferDriver> driver;
};

TEST(TransferCancel, ReachesACopyWhoseServerHasStopped) {
    struct Case {
        Protocol protocol;
        bool upload;
    } cases[] = {{Protocol::sftp, false}, {Protocol::sftp, true}, {Protocol::ftp, false}, {Protocol::ftp, true}};
    auto payload = random_bytes(32 * 1024 * 1024, 7);
    for (const auto& c : cases) {
        std::string row = std::string(c.protocol == Protocol::sftp ? "sftp" : "ftp") + (c.upload ? " up" : " down");
        TempDir root, local;
        write_file(root / "big", payload);
        write_file(local / "big", payload);
        auto cancel = std::make_shared<Latch>();
        Connected connected(c.protocol, root.path());
        // The copy's start record holds it until the server is stopped:
        // then it has begun, and all but what fits in the sockets' buffers
        // is still to come.
        FirstRecordHold hold;
        auto remote = [&](const std::string& name) { return (root / name).string(); };
        auto copy = c.upload
                        ? connected.driver->upload((local / "big").string(), remote("copy"), cancel, "t", hold.sink())
                        : connected.driver->download(remote("big"), (local / "copy").string(), cancel, "t", hold.sink());
        auto ended = asio::co_spawn(connected.workers.executor(), std::move(copy), asio::use_future);
        ASSERT_TRUE(hold.reached_within(60s)) << row;
        {
            StoppedProcesses stopped(connected.server);
            hold.release();
            // What was already on its way is used up; then the copy waits on the server.
            std::this_thread::sleep_for(300ms);
            auto fired_at = std::chrono::steady_clock::now();
            cancel->fire();
            // Only a hang guard: without the cancel the copy waits for the server as long as it is stopped.
            ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << row;
            auto answered = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fired_at);
            std::printf("[ cancel   ] %s: ended %.1f ms after the cancel\n", row.c_str(), answered.count());
            EXPECT_TRUE(stopped.still_stopped()) << row << stopped.states();
            EXPECT_EQ(failure_of([&] { ended.get(); }), "Transfer cancelled") << row;
            EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"big"}) << row;
        }
        // The same connection lists again once the server goes on; by then
        // the staged upload is gone too.
        auto listing = connected.workers.run(connected.driver->list_dir(root.path().string()));
        std::vector<std::string> listed;
        for (const auto& e : listing) listed.push_back(e.name);
        EXPECT_EQ(listed, std::vector<std::string>{"big"}) << row;
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"big"}) << row;
    }
}

} // namespace
} // namespace brackwen::testing
