// Remote files over the real sshd: the sftp subsystem on a route's last hop,
// directly and through a jump host.

#include "peers/relay.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/stopped_processes.hpp"
#include "support/temp_dir.hpp"
#include "transfer/record_hold.hpp"
#include "transfer/transfer_manager.hpp"
#include "transfer/sftp_driver.hpp"

#include <fstream>
#include <thread>
#include <future>
#include <cstdio>

namespace brackwen::test {
namespace {

namespace fs = std::filesystem;

// run starts a coroutine on io_ and blocks on its future; get rethrows any exception from the
// coroutine.
class SftpOverSsh : public SshFixture {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_, std::move(op), asio::use_future).get();
    }
    void run(asio::awaitable<void> op) { asio::co_spawn(io_, std::move(op), asio::use_future).get(); }
};

TEST_F(SftpOverSsh, TransfersThroughTheManagerDirectlyAndOverAJumpHost) {
    Sshd jump(dir_.path() / "jump");
    Sshd target(dir_.path() / "target");
    pin(jump);
    pin(target);
    // 5 MiB plus 11 bytes of random data, uploaded and then downloaded on each route.
    auto data = brackwen::testing::random_bytes(5 * 1024 * 1024 + 11, 4);
    std::ofstream(dir_.path() / "src", std::ios::binary) << data;

    // The same steps run once straight to the target and once through the jump host.
    for (bool via_jump : {false, true}) {
        storage::ConnectionRoute route = endpoint(target);
        if (via_jump) route.jump_hosts = {endpoint(jump)};
        auto connection = connect_ok(route);
        ASSERT_TRUE(connection);
        auto driver = run(transfer::open_sftp_session(connection, files_.get_executor()));
        connection.reset(); // the driver keeps the route up
        auto manager = transfer::TransferManager::create();
        auto id = manager->insert(driver);
        // From here the manager holds the driver, and the connection is reached only through the
        // id.
        driver.reset();

        EXPECT_FALSE(run(manager->connection(id)->home_dir()).empty());
        auto remote = (dir_.path() / ("up-" + std::to_string(via_jump))).string();
        std::mutex mutex;
        std::vector<TransferProgress> records;
        std::promise<void> done;
        // Records every progress report; done is set when a status other than running arrives.
        auto sink = [&](const TransferProgress& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
            if (p.status != TransferStatus::running) done.set_value();
        };
        manager->start_transfer(id, "up", TransferDirection::upload, (dir_.path() / "src").string(), remote, sink,
                                io_.get_executor());
        done.get_future().wait();
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(records.back().status, TransferStatus::completed) << records.back().error.value_or("");
            EXPECT_EQ(records.back().bytes_transferred, data.size());
        }
        EXPECT_EQ(brackwen::testing::read_file(remote), data);

        // And back down over the same channel, onto a local file it replaces.
        auto local = dir_.path() / ("down-" + std::to_string(via_jump));
        // The local file already exists, so the download must replace "old" with the full data.
        std::ofstream(local) << "old";
        std::promise<void> down_done;
        auto down_sink = [&](const TransferProgress& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
            if (p.status != TransferStatus::running) down_done.set_value();
        };
        manager->start_transfer(id, "down", TransferDirection::download, local.string(), remote, down_sink,
                                io_.get_executor());
        down_done.get_future().wait();
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(records.back().status, TransferStatus::completed) << records.back().error.value_or("");
        }
        EXPECT_EQ(brackwen::testing::read_file(local), data);

        auto list = run(manager->connection(id)->list_dir(dir_.path().string()));
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const FileEntry& e) { return e.path == remote; }));
        // After the disconnect the manager holds no connection.
        manager->disconnect(id);
        EXPECT_EQ(manager->connection_count(), 0u);
    }
}

TEST_F(SftpOverSsh, ADroppedConnectionAnswersConnectionClosed) {
    // The whole SSH connection drops under the file connection, as when the
    // server ends it: the next operations say so instead of naming the
    // operation (a drop the engine missed would answer only after its reply
    // timeout, and with the operation's own text).
    Sshd server(dir_.path() / "server");
    // The route points at the relay, so cutting it drops the TCP connection under the SSH session.
    TcpRelay relay(server.port());
    auto route = endpoint(server);
    route.port = relay.port();
    // The host key is trusted under the relay's address, which is what the client connects to.
    trust_->trust_host_key("127.0.0.1:" + std::to_string(relay.port()), "ssh-ed25519", server.host_fingerprint());
    auto connection = connect_ok(route);
    ASSERT_TRUE(connection);
    auto driver = run(transfer::open_sftp_session(connection, files_.get_executor()));
    connection.reset();
    auto folder = dir_.path().string();
    EXPECT_FALSE(run(driver->list_dir(folder)).empty());
    relay.cut();
    // Gives the message of an Error thrown by op, or "<succeeded>" when it returns.
    auto failure = [](auto op) {
        try {
            op();
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("<succeeded>");
    };
    EXPECT_EQ(failure([&] { run(driver->list_dir(folder)); }), "SFTP connection closed");
    EXPECT_EQ(failure([&] { run(driver->mkdir(folder + "/new")); }), "SFTP connection closed");
    // The mkdir never reached the server.
    EXPECT_FALSE(fs::exists(dir_.path() / "new"));
    driver.reset();
}

TEST_F(SftpOverSsh, QuitRightAfterACancelOnAStalledServerLeavesNoStagedFile) {
    // The server stops in the middle of an upload, the upload is cancelled
    // (it answers after its short wait, its REMOVE still unanswered), the
    // server goes on and the program ends at once: the REMOVE's answer is
    // awaited, and nothing is left staged on the server.
    using namespace std::chrono_literals;
    Sshd server(dir_.path() / "server");
    pin(server);
    // 64 MiB, so the upload is still running when the server is stopped.
    auto data = brackwen::testing::random_bytes(64 * 1024 * 1024, 6);
    std::ofstream(dir_.path() / "src", std::ios::binary) << data;
    fs::create_directory(dir_.path() / "remote");
    auto connection = connect_ok(endpoint(server));
    ASSERT_TRUE(connection);
    auto manager = transfer::TransferManager::create();
    auto id = manager->insert(run(transfer::open_sftp_session(connection, files_.get_executor())));
    connection.reset();
    std::promise<TransferProgress> ended;
    // The hold keeps the first progress record until release, so the upload is known to be under
    // way before the server stops.
    brackwen::testing::FirstRecordHold hold;
    auto sink = hold.sink([&](const TransferProgress& p) {
        if (p.status != TransferStatus::running) ended.set_value(p);
    });
    manager->start_transfer(id, "up", TransferDirection::upload, (dir_.path() / "src").string(),
                            (dir_.path() / "remote" / "copy").string(), sink, io_.get_executor());
    ASSERT_TRUE(hold.reached_within(60s));
    auto staged = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_.path() / "remote")) names.push_back(e.path().filename().string());
        return names;
    };
    {
        // The server process is stopped for this scope and goes on when it ends.
        brackwen::testing::StoppedProcesses stopped(server.pid());
        hold.release();
        std::this_thread::sleep_for(300ms);
        manager->cancel_transfer("up");
        auto last = ended.get_future();
        ASSERT_EQ(last.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(last.get().status, TransferStatus::cancelled);
        EXPECT_TRUE(stopped.still_stopped()) << stopped.states();
        // While the server is stopped, the staged upload is still on it.
        ASSERT_EQ(staged().size(), 1u);
    }
    auto closing_at = std::chrono::steady_clock::now();
    // close_all waits up to 10 seconds, long enough for the REMOVE's answer to arrive once the
    // server goes on.
    EXPECT_TRUE(manager->close_all(10s));
    auto closed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing_at);
    std::printf("[ closing  ] the quit right after the server went on took %.1f ms\n", closed.count());
    // The staged file was removed before close_all returned.
    EXPECT_EQ(staged(), std::vector<std::string>{});
}

} // namespace
} // namespace brackwen::test
