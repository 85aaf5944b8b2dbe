// The FTP driver against real servers: vsftpd in its three modes and a
// scripted pyftpdlib server for what vsftpd never does.

#include "core/secret_text.hpp"
#include "core/text.hpp"
#include "peers/ftp_peers.hpp"
#include "peers/https_peer.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ftp_driver.hpp"
#include "transfer/remote_path.hpp"
#include "transfer/transfer_manager.hpp"
#include "transfer/sftp_peer.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using test::FtpTls;
using test::PyFtpPeer;
using test::VsftpdPeer;
using transfer::FtpConnectOptions;
using transfer::TransferDriver;

storage::ConnectionProfile profile_for(FtpTls tls, const std::string& host, std::uint16_t port,
                                       std::string user = "anonymous", std::optional<std::string> password = {}) {
    storage::ConnectionProfile p;
    p.protocol = tls == FtpTls::none ? HostProtocol::ftp : HostProtocol::ftps;
    p.ftps_implicit = tls == FtpTls::implicit_tls;
    p.host = host;
    p.port = port;
    p.username = std::move(user);
    p.password = std::move(password);
    return p;
}

FtpConnectOptions test_options(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    FtpConnectOptions o;
    o.anchors_pem = test::test_ca().ca_pem();
    o.connect_limit = limit;
    return o;
}

// `peer` logged in as user/secret and held by `manager`: the connection's id.
std::string connected(transfer::TransferManager& manager, Workers& workers, const PyFtpPeer& peer,
                      FtpConnectOptions options = test_options()) {
    auto connecting =
        transfer::connect_ftp(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret"), options);
    return manager.insert(workers.run(std::move(connecting)));
}

struct Progress {
    std::mutex mutex;
    std::vector<TransferProgress> records;
    transfer::ProgressSink sink(std::function<void()> on_record = {}) {
        return [this, on_record](const TransferProgress& p) {
            {
                std::lock_guard lock(mutex);
                records.push_back(p);
            }
            if (on_record) on_record();
        };
    }
};

struct Client {
    Workers workers;
    std::shared_ptr<TransferDriver> driver;
    Progress progress;

    // A test that gave up on a task (a failed wait) leaves it unfinished: its
    // frame is destroyed while the driver it runs on still exists.
    ~Client() {
        workers.stop();
        workers.drop_queued();
    }

    std::string connect(storage::ConnectionProfile p, FtpConnectOptions o = test_options()) {
        return failure_of([&] { driver = workers.run(transfer::connect_ftp(std::move(p), std::move(o))); });
    }
    std::string upload(const fs::path& local, const std::string& remote,
                       transfer::CancelSignal cancel = std::make_shared<Latch>()) {
        return failure_of(
            [&] { workers.run(driver->upload(local.string(), remote, cancel, "t", progress.sink())); });
    }
    std::string download(const std::string& remote, const fs::path& local,
                         transfer::CancelSignal cancel = std::make_shared<Latch>()) {
        return failure_of(
            [&] { workers.run(driver->download(remote, local.string(), cancel, "t", progress.sink())); });
    }
    std::vector<FileEntry> list(const std::string& path) { return workers.run(driver->list_dir(path)); }
};

std::vector<std::string> entry_names(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

// ---- connect --------------------------------------------------------------

TEST(FtpConnect, SendsUserPassAndTypeOnly) {
    TempDir root;
    PyFtpPeer peer(root.path());
    struct Case {
        std::optional<std::string> password;
        std::string expected;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"secret", "", {"USER user", "PASS secret", "TYPE I"}},
        {std::nullopt, "FTP login failed: 530 Authentication failed.", {"USER user", "PASS "}},
        {"wrong", "FTP login failed: 530 Authentication failed.", {"USER user", "PASS wrong"}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        Client client;
        EXPECT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", c.password)),
                  c.expected);
        client.driver.reset();
        // pyftpdlib delays a failed login's answer; its log is written before.
        auto sent = peer.commands();
        std::vector<std::string> mine(sent.begin() + static_cast<std::ptrdiff_t>(seen), sent.end());
        seen = sent.size();
        EXPECT_EQ(mine, c.sent);
    }
}

TEST(FtpConnect, UserAcceptedAtOnceGetsNoPass) {
    TempDir root;
    VsftpdPeer peer(root.path());
    Client client;
    EXPECT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "anonymous", "pw")), "");
    EXPECT_EQ(client.workers.run(client.driver->home_dir()), root.path().string());
    auto log = peer.log();
    EXPECT_NE(log.find("USER anonymous"), std::string::npos) << log;
    EXPECT_EQ(log.find("PASS"), std::string::npos) << log;
    EXPECT_EQ(log.find("FEAT"), std::string::npos) << log;
}

TEST(FtpConnect, FailuresNameTheStage) {
    TempDir root;
    PyFtpPeer silent(root.path(), {"--silent-greeting"});
    VsftpdPeer plain(root.path());
    VsftpdPeer tls(root.path(), FtpTls::explicit_tls);
    VsftpdPeer implicit(root.path(), FtpTls::implicit_tls);
    VsftpdPeer wrong_explicit(root.path(), FtpTls::explicit_tls, "127.0.0.1", "wronghost");
    VsftpdPeer wrong_implicit(root.path(), FtpTls::implicit_tls, "127.0.0.1", "wronghost");
    VsftpdPeer self_signed(root.path(), FtpTls::explicit_tls, "127.0.0.1", "selfsigned");
    std::uint16_t closed = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return a.local_endpoint().port();
    }();
    auto quick = test_options(std::chrono::milliseconds(300));
    auto builtin = test_options();
    builtin.anchors_pem.reset();
    struct Case {
        storage::ConnectionProfile profile;
        FtpConnectOptions options;
        std::string expected;
    };
    auto ssh = profile_for(FtpTls::none, "127.0.0.1", plain.port());
    ssh.protocol = HostProtocol::ssh;
    auto crlf = profile_for(FtpTls::none, "127.0.0.1", plain.port(), "anonymous\r\nDELE x");
    const Case cases[] = {
        {ssh, test_options(), "SSH protocol should use SftpDriver"},
        {profile_for(FtpTls::none, "127.0.0.1", silent.port()), quick, "FTP connection timed out"},
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", silent.port()), quick, "FTPS connection timed out"},
        {profile_for(FtpTls::implicit_tls, "127.0.0.1", silent.port()), quick, "FTPS implicit connection timed out"},
        {profile_for(FtpTls::none, "127.0.0.1", closed), test_options(), "Failed to connect to FTP server"},
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", closed), test_options(), "Failed to connect to FTPS server"},
        {profile_for(FtpTls::implicit_tls, "127.0.0.1", closed), test_options(),
         "Failed to connect implicit FTPS server"},
        // A plain server on an implicit port: its greeting is no handshake.
        {profile_for(FtpTls::implicit_tls, "127.0.0.1", plain.port()), test_options(),
         "Failed to connect implicit FTPS server"},
        // Certificates: another name, or a CA outside the built-in set; the reason follows.
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", wrong_explicit.port()), test_options(),
         "Failed to upgrade FTPS TLS connection: certificate verify failed: IP address mismatch"},
        {profile_for(FtpTls::implicit_tls, "127.0.0.1", wrong_implicit.port()), test_options(),
         "Failed to connect implicit FTPS server: certificate verify failed: IP address mismatch"},
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", tls.port()), builtin,
         "Failed to upgrade FTPS TLS connection: certificate verify failed: unable to get local issuer certificate"},
        {profile_for(FtpTls::implicit_tls, "127.0.0.1", implicit.port()), builtin,
         "Failed to connect implicit FTPS server: certificate verify failed: unable to get local issuer "
         "certificate"},
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", self_signed.port()), test_options(),
         "Failed to upgrade FTPS TLS connection: certificate verify failed: self-signed certificate"},
        // A plain server asked for AUTH TLS: its refusal follows.
        {profile_for(FtpTls::explicit_tls, "127.0.0.1", plain.port()), test_options(),
         "Failed to upgrade FTPS TLS connection: 530 Please login with USER and PASS."},
        {crlf, test_options(), "FTP login failed: FTP command refused: it contains a line break or NUL"},
    };
    for (const auto& c : cases) {
        Client client;
        auto message = client.connect(c.profile, c.options);
        // Where the Part gives a text alone, the cause may follow it.
        bool starts = message == c.expected || message.rfind(c.expected + ": ", 0) == 0;
        EXPECT_TRUE(starts) << c.profile.port << ": " << message;
    }
    EXPECT_EQ(plain.log().find("DELE"), std::string::npos);
}

TEST(FtpConnect, ServerThatNeverAnswersUserKeepsWaiting) {
    TempDir root;
    PyFtpPeer peer(root.path(), {"--silent-after-greeting"});
    Client client;
    auto p = profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret");
    // Only the greeting has a limit: a short one passes here, and the login
    // is still waiting when the test gives up on it.
    auto future = asio::co_spawn(client.workers.executor(),
                                 transfer::connect_ftp(p, test_options(std::chrono::milliseconds(200))),
                                 asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout);
}

// ---- operations and transfers on vsftpd, all three modes, both loopbacks --

struct Mode {
    FtpTls tls;
    const char* host;     // where vsftpd listens
    const char* written;  // the host as the user wrote it
};

// vsftpd run as its launching user does not chroot: the served folder is
// its login directory, and remote paths are built under it.
class VsftpdModes : public ::testing::TestWithParam<Mode> {
protected:
    TempDir root;
    std::string at(const std::string& path) const { return path.empty() ? root.path().string() : root.path().string() + path; }
};

TEST_P(VsftpdModes, BrowseChangeAndCopy) {
    auto mode = GetParam();
    VsftpdPeer peer(root.path(), mode.tls, mode.host);
    Client client;
    ASSERT_EQ(client.connect(profile_for(mode.tls, mode.written, peer.port())), "");

    fs::create_directories(root / "tree/a/b");
    write_file(root / "tree/a/b/deep.txt", "x");
    write_file(root / "tree/top.txt", "y");
    write_file(root / "File.txt", "12345");
    auto& w = client.workers;
    auto& d = *client.driver;

    w.run(d.mkdir(at("/made")));
    EXPECT_TRUE(fs::is_directory(root / "made"));
    w.run(d.rename(at("/File.txt"), at("/made/renamed.txt")));
    EXPECT_EQ(read_file(root / "made/renamed.txt"), "12345");

    auto top = client.list(at(""));
    EXPECT_EQ(entry_names(top), (std::vector<std::string>{"made/", "tree/"}));
    auto inside = client.list(at("/made"));
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].path, at("/made/renamed.txt"));
    EXPECT_EQ(inside[0].size, 5u);
    EXPECT_EQ(inside[0].permissions, "-rw-r--r--");

    // Up and down through staged names, replacing what is there.
    auto payload = random_bytes(3 * 1024 * 1024 + 17, 7);
    TempDir local;
    write_file(local / "up.bin", payload);
    write_file(local / "down.bin", "old");
    EXPECT_EQ(client.upload(local / "up.bin", at("/made/renamed.txt")), "");
    EXPECT_EQ(read_file(root / "made/renamed.txt"), payload);
    EXPECT_EQ(client.download(at("/made/renamed.txt"), local / "down.bin"), "");
    EXPECT_EQ(read_file(local / "down.bin"), payload);
    EXPECT_EQ(names_in(root / "made"), std::vector<std::string>{"renamed.txt"});
    EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"down.bin", "up.bin"}));
    {
        std::lock_guard lock(client.progress.mutex);
        ASSERT_FALSE(client.progress.records.empty());
        EXPECT_EQ(client.progress.records.back().status, TransferStatus::completed);
        EXPECT_EQ(client.progress.records.back().bytes_transferred, payload.size());
    }

    // The tree delete goes deepest first; a file with the directory flag fails at its CWD.
    w.run(d.remove(at("/tree"), true));
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(failure_of([&] { w.run(d.remove(at("/made/renamed.txt"), true)); }),
              "FTP recursive RMD failed at " + at("/made/renamed.txt") + ": 550 Failed to change directory.");
    w.run(d.remove(at("/made/renamed.txt"), false));
    EXPECT_FALSE(fs::exists(root / "made/renamed.txt"));

    // Refusals keep their operation's text, and the server's reply follows it.
    const std::string line_break = "FTP cannot carry a line break in a name";
    EXPECT_EQ(failure_of([&] { client.list(at("/nowhere")); }),
              "FTP CWD to " + at("/nowhere") + " failed: 550 Failed to change directory.");
    EXPECT_EQ(failure_of([&] { client.list(at("/a\nb")); }), "FTP CWD to " + at("/a\nb") + " failed: " + line_break);
    EXPECT_EQ(failure_of([&] { w.run(d.mkdir(at("/made"))); }), "FTP MKD failed: 550 Create directory operation failed.");
    EXPECT_EQ(failure_of([&] { w.run(d.mkdir(at("") + std::string("/n\0ul", 5))); }),
              "FTP MKD failed: Invalid remote path");
    EXPECT_EQ(failure_of([&] { w.run(d.rename(at("/gone"), at("/x"))); }), "FTP RENAME failed: 550 RNFR command failed.");
    EXPECT_EQ(failure_of([&] { w.run(d.rename(at("/made"), at("/x\ry"))); }), "FTP RENAME failed: " + line_break);
    EXPECT_EQ(failure_of([&] { w.run(d.remove(at("/gone"), false)); }), "FTP DELE failed: 550 Delete operation failed.");
    EXPECT_EQ(failure_of([&] { w.run(d.chmod(at("/made"), 0644)); }), "Changing permissions (chmod) is only supported over SFTP");
    EXPECT_TRUE(fs::is_directory(root / "made"));
    // The connection still works after every refusal.
    EXPECT_TRUE(client.list(at("/made")).empty());
}

TEST_P(VsftpdModes, CancelMidCopyLeavesNothingAndTheConnectionWorks) {
    auto mode = GetParam();
    VsftpdPeer peer(root.path(), mode.tls, mode.host);
    Client client;
    ASSERT_EQ(client.connect(profile_for(mode.tls, mode.written, peer.port())), "");
    TempDir local;
    auto payload = random_bytes(16 * 1024 * 1024, 3);
    write_file(local / "big", payload);
    write_file(root / "big", payload);
    write_file(local / "target", "local target");
    write_file(root / "target", "remote target");
    for (bool up : {true, false}) {
        auto cancel = std::make_shared<Latch>();
        std::atomic<int> seen{0};
        // Set on the start record: the copy loop sees it at its next chunk.
        auto sink = client.progress.sink([&] {
            if (++seen == 1) cancel->fire();
        });
        auto message = failure_of([&] {
            if (up)
                client.workers.run(client.driver->upload((local / "big").string(), at("/target"), cancel, "t", sink));
            else
                client.workers.run(client.driver->download(at("/big"), (local / "target").string(), cancel, "t", sink));
        });
        EXPECT_EQ(message, "Transfer cancelled") << up;
        EXPECT_EQ(seen.load(), 1) << up;
        EXPECT_EQ(read_file(root / "target"), "remote target");
        EXPECT_EQ(read_file(local / "target"), "local target");
        EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"big", "target"})) << up;
        EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"big", "target"})) << up;
        // The same connection lists and copies again: over TLS the next data
        // connection must still resume the control connection's session.
        EXPECT_EQ(entry_names(client.list(at(""))), (std::vector<std::string>{"big", "target"})) << up;
        EXPECT_EQ(client.download(at("/big"), local / "again"), "") << up;
        EXPECT_EQ(read_file(local / "again"), payload) << up;
        fs::remove(local / "again");
    }
}

TEST_P(VsftpdModes, ListingQueuesBehindATransfer) {
    auto mode = GetParam();
    VsftpdPeer peer(root.path(), mode.tls, mode.host);
    Client client;
    ASSERT_EQ(client.connect(profile_for(mode.tls, mode.written, peer.port())), "");
    TempDir local;
    write_file(root / "big", random_bytes(32 * 1024 * 1024, 5));
    // The transfer's first record holds it (and the lock) until the listing has queued.
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    auto sink = client.progress.sink([&] {
        if (!once.exchange(true)) {
            started.set_value();
            released.wait();
        }
    });
    auto cancel = std::make_shared<Latch>();
    auto ex = client.workers.executor();
    auto transfer = asio::co_spawn(ex, client.driver->download(at("/big"), (local / "copy").string(), cancel, "t", sink),
                                   asio::use_future);
    started.get_future().wait();
    auto* ftp = dynamic_cast<transfer::FtpDriver*>(client.driver.get());
    ASSERT_TRUE(ftp->busy());
    auto listing = asio::co_spawn(ex, client.driver->list_dir(at("")), asio::use_future);
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    transfer.get();
    EXPECT_EQ(entry_names(listing.get()), std::vector<std::string>{"big"});
    EXPECT_EQ(read_file(local / "copy"), read_file(root / "big"));
}

INSTANTIATE_TEST_SUITE_P(Ftp, VsftpdModes,
                         ::testing::Values(Mode{FtpTls::none, "127.0.0.1", "127.0.0.1"},
                                           Mode{FtpTls::explicit_tls, "127.0.0.1", "localhost"},
                                           Mode{FtpTls::implicit_tls, "127.0.0.1", "127.0.0.1"},
                                           Mode{FtpTls::none, "::1", "[::1]"},
                                           Mode{FtpTls::explicit_tls, "::1", "[[::1]]"},
                                           Mode{FtpTls::implicit_tls, "::1", "[::1]"}),
                         [](const auto& info) {
                             std::string name = info.param.tls == FtpTls::none           ? "Plain"
                                                : info.param.tls == FtpTls::explicit_tls ? "Explicit"
                                                                                         : "Implicit";
                             return name + (std::string(info.param.host) == "::1" ? "V6" : "V4");
                         });

// ---- names: every listed entry reaches its own file, and only it ------------

// Names of any bytes but "/" and NUL, made on the server's disk. Each pair
// here was once listed, fetched or deleted as the other.
const std::vector<std::string>& odd_names() {
    static const std::vector<std::string> names = {
        " lead", "lead", "  two", "trail ", "x", "x ", ".hidden", "caf\xe9", "caf\xef\xbf\xbd",
        std::string(255, 'n'), "*?[]", "-rf"};
    return names;
}

std::string content_of(std::size_t i, const char* what = "old") { return std::string(what) + " " + std::to_string(i); }

// vsftpd lists with LIST -a, pyftpdlib with MLSD.
class FtpNames : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "vsftpd") {
            vsftpd = std::make_unique<VsftpdPeer>(root.path());
            base = root.path().string();
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", vsftpd->port())), "");
        } else {
            py = std::make_unique<PyFtpPeer>(root.path());
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", py->port(), "user", "secret")), "");
        }
    }
    // The path the page would carry for `rel`, the server's bytes below its folder.
    std::string at(const std::string& rel) const { return transfer::remote_text(base + rel); }
    std::string sent() const {
        if (vsftpd) return vsftpd->log();
        std::string all;
        for (const auto& c : py->commands()) all += c + "\n";
        return all;
    }

    TempDir root;
    std::string base;
    std::unique_ptr<VsftpdPeer> vsftpd;
    std::unique_ptr<PyFtpPeer> py;
    Client client;
};

TEST_P(FtpNames, EveryOperationReachesTheFileItWasGiven) {
    const auto& names = odd_names();
    const fs::path dir = root / "R";
    fs::create_directory(dir);
    for (std::size_t i = 0; i < names.size(); ++i) write_file(dir / names[i], content_of(i));
    // Every file holds what the operations so far put there, and nothing else is there.
    std::vector<std::string> expected(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) expected[i] = content_of(i);
    auto disk_is_as_expected = [&](const std::string& step) {
        std::vector<std::string> want, have = names_in(dir);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (expected[i].empty()) continue;
            want.push_back(names[i]);
            EXPECT_EQ(read_file(dir / names[i]), expected[i]) << step << " " << i;
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(have, want) << step;
    };

    auto entries = client.list(at("/R"));
    std::set<std::string> paths;
    for (const auto& e : entries) paths.insert(e.path);
    EXPECT_EQ(entries.size(), names.size());
    EXPECT_EQ(paths.size(), names.size());
    auto& w = client.workers;
    auto& d = *client.driver;
    TempDir local;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto path = at("/R/" + names[i]);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const FileEntry& e) { return e.path == path; });
        ASSERT_NE(it, entries.end()) << i;
        EXPECT_EQ(it->name, lossy_utf8(names[i])) << i;
        EXPECT_FALSE(it->is_dir) << i;
        EXPECT_EQ(it->size, content_of(i).size()) << i;

        EXPECT_EQ(client.download(path, local / "got"), "") << i;
        EXPECT_EQ(read_file(local / "got"), content_of(i)) << i;

        write_file(local / "new", content_of(i, "new"));
        EXPECT_EQ(client.upload(local / "new", path), "") << i;
        expected[i] = content_of(i, "new");
        disk_is_as_expected("upload");

        w.run(d.rename(path, at("/R/moved")));
        EXPECT_FALSE(fs::exists(dir / names[i])) << i;
        EXPECT_EQ(read_file(dir / "moved"), content_of(i, "new")) << i;
        w.run(d.rename(at("/R/moved"), path));
        disk_is_as_expected("rename");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        w.run(d.remove(at("/R/" + names[i]), false));
        expected[i].clear();
        disk_is_as_expected("delete");
    }
    EXPECT_TRUE(client.list(at("/R")).empty());
    if (vsftpd) {
        EXPECT_NE(sent().find("LIST -a"), std::string::npos);
    } else {
        EXPECT_NE(sent().find("MLSD"), std::string::npos);
        EXPECT_NE(sent().find("OPTS MLST type;size;modify;unix.mode;"), std::string::npos);
    }
}

TEST_P(FtpNames, TreeDeleteTakesEveryNameAndNothingBeside) {
    const auto& names = odd_names();
    fs::create_directories(root / "T/sub/.dotdir");
    fs::create_directories(root / "T/ sub");
    for (const auto& n : names) {
        write_file(root / "T" / n, n);
        write_file(root / "T/sub" / n, n);
        write_file(root / "T/ sub" / n, n);
    }
    write_file(root / "T/sub/.dotdir/.hidden", "h");
    // Beside it, names that differ by a blank.
    fs::create_directories(root / "T ");
    write_file(root / "T /keep", "k");
    fs::create_directories(root / " T");
    write_file(root / " T/keep", "k");

    client.workers.run(client.driver->remove(at("/T"), true));
    EXPECT_FALSE(fs::exists(root / "T"));
    EXPECT_EQ(read_file(root / "T /keep"), "k");
    EXPECT_EQ(read_file(root / " T/keep"), "k");
}

// A link goes as a link: a tree delete never walks into what a link names.
// pyftpdlib's MLSD lists a link to a folder as a folder, and once inside it
// PWD answers the link's own path, so only its LIST tells the two apart.
TEST_P(FtpNames, TreeDeleteTakesLinksAsLinksAndLeavesTheirTargets) {
    fs::create_directories(root / "target/deep");
    write_file(root / "target/f", "target's");
    write_file(root / "target/deep/g", "deep");
    write_file(root / "file", "single");
    fs::create_directories(root / "L/sub");
    write_file(root / "L/sub/own", "own");
    fs::create_directory_symlink("../target", root / "L/to-folder");
    fs::create_directory_symlink("../../target/deep", root / "L/sub/.to-deep");
    fs::create_symlink("../file", root / "L/to-file");
    fs::create_symlink("../missing", root / "L/dangling");

    client.workers.run(client.driver->remove(at("/L"), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "L")));
    EXPECT_EQ(names_in(root / "target"), (std::vector<std::string>{"deep", "f"}));
    EXPECT_EQ(read_file(root / "target/f"), "target's");
    EXPECT_EQ(read_file(root / "target/deep/g"), "deep");
    EXPECT_EQ(read_file(root / "file"), "single");
}

// FTP commands are lines: a name with CR is listed but cannot be reached,
// and a tree delete says which entry stopped it.
TEST_P(FtpNames, ANameWithALineBreakIsListedAndRefusedByName) {
    fs::create_directories(root / "C");
    write_file(root / "C/cr\rx", "c");
    auto entries = client.list(at("/C"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, at("/C/cr\rx"));
    const std::string refused = "FTP cannot carry a line break in a name";
    TempDir local;
    EXPECT_EQ(client.download(entries[0].path, local / "x"), "FTP RETR failed: " + refused);
    EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove(entries[0].path, false)); }),
              "FTP DELE failed: " + refused);
    EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove(at("/C"), true)); }),
              "FTP recursive RMD failed at " + base + "/C/cr\rx: " + refused);
    EXPECT_EQ(read_file(root / "C/cr\rx"), "c");
    EXPECT_EQ(sent().find("cr\r"), std::string::npos);
    EXPECT_TRUE(local.path().empty() || names_in(local.path()).empty());
}

// Records end in CR LF: a bare LF is the name's own byte. The entry is
// listed (and the one beside it kept), and every operation on it refused.
TEST_P(FtpNames, ANameWithABareLfIsListedAndRefused) {
    fs::create_directories(root / "N");
    write_file(root / "N/nl\nname", "n");
    write_file(root / "N/plain", "p");
    std::set<std::string> paths;
    for (const auto& e : client.list(at("/N"))) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{at("/N/nl\nname"), at("/N/plain")}));
    const std::string refused = "FTP cannot carry a line break in a name";
    TempDir local;
    EXPECT_EQ(client.download(at("/N/nl\nname"), local / "x"), "FTP RETR failed: " + refused);
    EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove(at("/N/nl\nname"), false)); }),
              "FTP DELE failed: " + refused);
    EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->rename(at("/N/nl\nname"), at("/N/x"))); }),
              "FTP RENAME failed: " + refused);
    EXPECT_EQ(read_file(root / "N/nl\nname"), "n");
    EXPECT_EQ(sent().find("nl\n"), std::string::npos);
    EXPECT_TRUE(local.path().empty() || names_in(local.path()).empty());
}

// A name holding CR LF reaches us cut: "crlf" and a line no form reads.
// It lists under the whole name, and every operation on it is refused;
// the real "crlf" beside it keeps its own path and stays reachable.
TEST_P(FtpNames, ANameCutAtALineBreakIsListedAndRefusedBesideTheRealOne) {
    fs::create_directories(root / "K");
    write_file(root / "K/crlf\r\nname", "cut");
    write_file(root / "K/crlf", "real");
    std::set<std::string> paths;
    for (const auto& e : client.list(at("/K"))) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{at("/K/crlf\r\nname"), at("/K/crlf")}));
    const std::string refused = "FTP cannot carry a line break in a name";
    const auto cut = at("/K/crlf\r\nname");
    TempDir local;
    write_file(local / "src", "new");
    auto& w = client.workers;
    auto& d = *client.driver;
    EXPECT_EQ(client.download(cut, local / "x"), "FTP RETR failed: " + refused);
    EXPECT_EQ(client.upload(local / "src", cut), "FTP STOR failed: " + refused);
    EXPECT_EQ(failure_of([&] { w.run(d.remove(cut, false)); }), "FTP DELE failed: " + refused);
    EXPECT_EQ(failure_of([&] { w.run(d.rename(cut, at("/K/moved"))); }), "FTP RENAME failed: " + refused);
    EXPECT_EQ(failure_of([&] { w.run(d.list_dir(cut)); }), "FTP CWD to " + base + "/K/crlf\r\nname failed: " + refused);
    EXPECT_EQ(failure_of([&] { w.run(d.mkdir(cut)); }), "FTP MKD failed: " + refused);
    EXPECT_EQ(read_file(root / "K/crlf"), "real");
    EXPECT_EQ(read_file(root / "K/crlf\r\nname"), "cut");
    EXPECT_EQ(client.download(at("/K/crlf"), local / "got"), "");
    EXPECT_EQ(read_file(local / "got"), "real");
    w.run(d.remove(at("/K/crlf"), false));
    EXPECT_EQ(names_in(root / "K"), std::vector<std::string>{"crlf\r\nname"});
}

// PWD doubles a quote in a folder's name: "/a""b" is a"b, and a tree delete
// of a"b must not walk into a""b beside it.
TEST_P(FtpNames, QuotesInAFolderNameReachTheirOwnFolder) {
    fs::create_directories(root / "Q/a\"b");
    fs::create_directories(root / "Q/a\"\"b");
    write_file(root / "Q/a\"b/f", "one");
    write_file(root / "Q/a\"\"b/f", "two");
    for (const std::string name : {"a\"b", "a\"\"b"}) {
        auto entries = client.list(at("/Q/" + name));
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].path, at("/Q/" + name + "/f")) << name;
    }
    client.workers.run(client.driver->remove(at("/Q/a\"b"), true));
    EXPECT_EQ(names_in(root / "Q"), std::vector<std::string>{"a\"\"b"});
    EXPECT_EQ(read_file(root / "Q/a\"\"b/f"), "two");
}

// A CR at the end of a name is the name's own byte, not part of the line
// end: "x\r" lists as itself, and deleting it never reaches "x".
TEST_P(FtpNames, ANameEndingInCrIsNeverTakenForTheNameWithout) {
    fs::create_directories(root / "D");
    write_file(root / "D/x", "x");
    write_file(root / "D/x\r", "cr");
    auto entries = client.list(at("/D"));
    std::set<std::string> paths;
    for (const auto& e : entries) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{at("/D/x"), at("/D/x\r")}));
    EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove(at("/D/x\r"), false)); }),
              "FTP DELE failed: FTP cannot carry a line break in a name");
    EXPECT_EQ(read_file(root / "D/x"), "x");
    EXPECT_EQ(read_file(root / "D/x\r"), "cr");
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpNames, ::testing::Values("vsftpd", "pyftpdlib"),
                         [](const auto& info) { return info.param; });

// A server that takes LIST's argument as a name: "-a" lists the file of
// that name alone, and the driver must not take that for the folder. Where
// an entry "-a" is listed the option's answer says nothing about the
// server; a folder without one decides it for the connection.
TEST(FtpListingsScripted, ListAllIsUsedOnlyWhereTheServerTakesItAsAnOption) {
    TempDir root;
    fs::create_directories(root / "d");
    write_file(root / "d/-a", "dash");
    write_file(root / "d/.dot", "dot");
    write_file(root / "d/plain", "p");
    fs::create_directories(root / "e");
    write_file(root / "e/x", "x");
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> sent; // the listing commands, in order
    };
    // pyftpdlib reads "-a" alone as an option but shows no "." with it (and
    // dot-files without it); "-a ." it reads as a name.
    const std::vector<std::string> by_list = {"LIST -a", "LIST", "LIST -a .", "LIST -a", "LIST", "LIST -a .",
                                              "LIST -a", "LIST",      "LIST"};
    const Case cases[] = {
        {{"--no-mlst"}, by_list},
        {{"--no-mlst", "--literal-list-args"}, by_list},
        {{}, {"MLSD", "MLSD", "MLSD", "MLSD"}},
    };
    const std::vector<std::string> in_d = {"-a", ".dot", "plain"};
    for (const auto& c : cases) {
        PyFtpPeer peer(root.path(), c.options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        EXPECT_EQ(entry_names(client.list("/d")), in_d);
        EXPECT_EQ(entry_names(client.list("/d")), in_d);
        EXPECT_EQ(entry_names(client.list("/e")), std::vector<std::string>{"x"});
        EXPECT_EQ(entry_names(client.list("/d")), in_d);
        std::vector<std::string> listings;
        for (const auto& l : peer.commands())
            if (l.rfind("LIST", 0) == 0 || l.rfind("MLSD", 0) == 0) listings.push_back(l);
        EXPECT_EQ(listings, c.sent) << ::testing::PrintToString(c.options);
    }
}

// A server that reads "LIST -a" as a name where an entry "-a" exists and as
// the option elsewhere: one folder holding "-a" must not change how the
// others are listed. Each tree goes whole, dot-folders included, by MLSD
// (where LIST shows what is a folder) and by LIST alone.
TEST(FtpTreeDeleteScripted, AFolderNamedDashAChangesNothingElse) {
    for (const auto& options : {std::vector<std::string>{"--path-first-list"},
                                std::vector<std::string>{"--path-first-list", "--no-mlst"}}) {
        TempDir root;
        fs::create_directories(root / "P/-a");
        fs::create_directories(root / "P/.cache");
        write_file(root / "P/-a/f", "f");
        write_file(root / "P/.cache/g", "g");
        write_file(root / "P/file", "file");
        fs::create_directories(root / "Q/.x");
        write_file(root / "Q/.x/y", "y");
        write_file(root / "Q/z", "z");
        write_file(root / "keep", "k");
        PyFtpPeer peer(root.path(), options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        const auto tag = ::testing::PrintToString(options);
        EXPECT_EQ(entry_names(client.list("/P")), (std::vector<std::string>{"-a/", ".cache/", "file"})) << tag;
        EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove("/P", true)); }), "") << tag;
        EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove("/Q", true)); }), "") << tag;
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"keep"}) << tag;
    }
}

// A server may read LIST's "-a" as a name: in a folder holding a subfolder
// "-a" it lists that subfolder, "." and all where it always shows dots. The
// listing must be the folder's own, dot-files included where the server
// really took "-a" as an option.
TEST(FtpListingsScripted, ListAllIsTrustedOnlyWhereItListsTheFolderItself) {
    TempDir root;
    fs::create_directories(root / "d/-a");
    write_file(root / "d/-a/inner", "inner");
    write_file(root / "d/.dot", "dot");
    write_file(root / "d/plain", "p");
    struct Case {
        std::vector<std::string> options; // pyftpdlib's; none: vsftpd
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{}, {"-a/", ".dot", "plain"}},
        {{"--no-mlst", "--dots-always"}, {"-a/", ".dot", "plain"}},
        {{"--no-mlst", "--dots-always", "--literal-list-args"}, {"-a/", ".dot", "plain"}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<VsftpdPeer> vsftpd;
        std::unique_ptr<PyFtpPeer> py;
        Client client;
        std::string base;
        if (c.options.empty()) {
            vsftpd = std::make_unique<VsftpdPeer>(root.path());
            base = root.path().string();
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", vsftpd->port())), "");
        } else {
            py = std::make_unique<PyFtpPeer>(root.path(), c.options);
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", py->port(), "user", "secret")), "");
        }
        for (int round = 0; round < 2; ++round) {
            auto entries = client.list(transfer::remote_text(base + "/d"));
            EXPECT_EQ(entry_names(entries), c.names) << ::testing::PrintToString(c.options) << round;
            for (const auto& e : entries)
                EXPECT_EQ(e.path, transfer::remote_text(base + "/d/" + e.name)) << e.name;
        }
    }
}

// RETR of a FIFO holds the connection for good, and a device never ends:
// what LIST shows as neither a regular file nor a folder (a link followed
// to what it names) is refused before RETR or STOR, and the connection
// goes on at once. vsftpd lists without MLST; pyftpdlib here too.
TEST(FtpTransfers, WhatIsNotARegularFileIsRefusedUnopened) {
    for (const std::string server : {"vsftpd", "pyftpdlib"}) {
        TempDir root;
        fs::create_directories(root / "F");
        ASSERT_EQ(::mkfifo((root / "F/fifo").c_str(), 0600), 0);
        fs::create_symlink("fifo", root / "F/to-fifo");
        write_file(root / "F/file", "plain");
        struct Case {
            std::string name;
            std::string kind;
        };
        // vsftpd lists nothing for a link in its working folder by its path:
        // its folder's listing tells.
        std::vector<Case> cases = {{"fifo", "a named pipe (FIFO)"}, {"to-fifo", "a named pipe (FIFO)"}};
        std::unique_ptr<VsftpdPeer> vsftpd;
        std::unique_ptr<PyFtpPeer> py;
        Client client;
        std::string base;
        if (server == "vsftpd") {
            // vsftpd does not chroot here: a link may name a device outside its folder.
            fs::create_symlink("/dev/zero", root / "F/zero");
            cases.push_back({"zero", "a character device"});
            vsftpd = std::make_unique<VsftpdPeer>(root.path());
            base = root.path().string();
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", vsftpd->port())), "");
        } else {
            py = std::make_unique<PyFtpPeer>(root.path(), std::vector<std::string>{"--no-mlst"});
            ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", py->port(), "user", "secret")), "");
        }
        TempDir local;
        write_file(local / "src", "bytes");
        const auto folder = transfer::remote_text(base + "/F");
        const auto listed = client.list(folder).size();
        for (const auto& c : cases) {
            const auto path = transfer::remote_text(base + "/F/" + c.name);
            EXPECT_EQ(client.download(path, local / "got"),
                      "Only regular files can be downloaded: the remote path is " + c.kind)
                << server << " " << c.name;
            EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"src"}) << server << " " << c.name;
            EXPECT_EQ(client.upload(local / "src", path),
                      "Only a regular file can be replaced by an upload: the remote path is " + c.kind)
                << server << " " << c.name;
            // The connection is free at once.
            EXPECT_EQ(client.list(folder).size(), listed) << server << " " << c.name;
        }
        EXPECT_EQ(fs::status(root / "F/fifo").type(), fs::file_type::fifo) << server;
        EXPECT_EQ(client.download(transfer::remote_text(base + "/F/file"), local / "got"), "") << server;
        EXPECT_EQ(read_file(local / "got"), "plain") << server;
    }
}

// ---- what only a scripted server shows --------------------------------------

// Where MLST leaves the type open (pure-ftpd says "type=unknown" for a
// FIFO) and LIST of the path lists nothing, the folder's listing shows the
// type letter: a FIFO, or a link to one, is refused before RETR or STOR.
TEST(FtpTransfersScripted, TypesMlstLeavesOpenAreReadFromTheFolder) {
    for (const std::string type : {"type=unknown", "", "type=OS.unix=door"}) {
        TempDir root;
        fs::create_directories(root / "F");
        ASSERT_EQ(::mkfifo((root / "F/fifo").c_str(), 0600), 0);
        fs::create_symlink("fifo", root / "F/to-fifo");
        write_file(root / "F/file", "plain");
        PyFtpPeer peer(root.path(), {"--vague-type", type});
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        TempDir local;
        write_file(local / "src", "bytes");
        for (const std::string name : {"fifo", "to-fifo"}) {
            const std::string row = "'" + type + "' " + name;
            EXPECT_EQ(client.download("/F/" + name, local / "got"),
                      "Only regular files can be downloaded: the remote path is a named pipe (FIFO)")
                << row;
            EXPECT_EQ(client.upload(local / "src", "/F/" + name),
                      "Only a regular file can be replaced by an upload: the remote path is a named pipe (FIFO)")
                << row;
            EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"src"}) << row;
        }
        for (const auto& line : peer.commands())
            EXPECT_FALSE(line.starts_with("RETR") || line.starts_with("STOR")) << type << ": " << line;
        EXPECT_EQ(fs::status(root / "F/fifo").type(), fs::file_type::fifo) << type;
        EXPECT_TRUE(fs::is_symlink(root / "F/to-fifo")) << type;
        EXPECT_EQ(client.download("/F/file", local / "got"), "") << type;
        EXPECT_EQ(read_file(local / "got"), "plain") << type;
    }
}

// LIST's records end in CR LF too: by LIST alone the name is listed whole.
TEST(FtpListingsScripted, ABareLfInANameListedByList) {
    TempDir root;
    fs::create_directories(root / "N");
    write_file(root / "N/nl\nname", "n");
    write_file(root / "N/plain", "p");
    PyFtpPeer peer(root.path(), {"--no-mlst"});
    Client client;
    ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
    std::set<std::string> paths;
    for (const auto& e : client.list("/N")) paths.insert(e.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/N/nl\nname", "/N/plain"}));
    TempDir local;
    EXPECT_EQ(client.download("/N/nl\nname", local / "x"), "FTP RETR failed: FTP cannot carry a line break in a name");
}

TEST(FtpTransfersScripted, ReplaceOnServersWhoseRntoRefusesToOverwrite) {
    struct Case {
        std::vector<std::string> options;
        bool target_is_dir;
        std::string expected;
        std::string existence_check; // the command that decided
    };
    const Case cases[] = {
        {{"--rnto-no-overwrite"}, false, "", "MLST /target"},
        {{"--rnto-no-overwrite", "--no-mlst"}, false, "", "SIZE /target"},
        {{"--rnto-no-overwrite"}, true, "Failed to finalize FTP upload: 553 Target exists.", "MLST /target"},
        {{"--rnto-no-overwrite", "--no-mlst"}, true, "Failed to finalize FTP upload: 553 Target exists.",
         "SIZE /target"},
        // Only a fact line that says "file" makes a target one to move aside.
        {{"--rnto-no-overwrite", "--mlst-no-type"}, false, "Failed to finalize FTP upload: 553 Target exists.",
         "MLST /target"},
    };
    for (const auto& c : cases) {
        TempDir root;
        PyFtpPeer peer(root.path(), c.options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        TempDir local;
        write_file(local / "src", "new bytes");
        if (c.target_is_dir) {
            fs::create_directory(root / "target");
            write_file(root / "target/inside", "kept");
        } else {
            write_file(root / "target", "old");
        }
        EXPECT_EQ(client.upload(local / "src", "/target"), c.expected);
        if (c.target_is_dir)
            EXPECT_EQ(read_file(root / "target/inside"), "kept");
        else
            EXPECT_EQ(read_file(root / "target"), c.expected.empty() ? "new bytes" : "old");
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"target"});
        auto sent = peer.commands();
        EXPECT_NE(std::find(sent.begin(), sent.end(), c.existence_check), sent.end());
    }
}

TEST(FtpTransfersScripted, SizeAnswersShapeTheDownload) {
    struct Case {
        std::vector<std::string> options;
        std::string expected;
        std::uint64_t start_total;
    };
    const Case cases[] = {
        {{}, "", 11},
        {{"--no-size"}, "", 0},
        {{"--wrong-size"}, "Incomplete FTP download: 11/18 bytes", 18},
    };
    for (const auto& c : cases) {
        TempDir root;
        PyFtpPeer peer(root.path(), c.options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        TempDir local;
        write_file(root / "f", "hello world");
        write_file(local / "f", "mine");
        EXPECT_EQ(client.download("/f", local / "f"), c.expected);
        EXPECT_EQ(read_file(local / "f"), c.expected.empty() ? "hello world" : "mine");
        EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"f"});
        std::lock_guard lock(client.progress.mutex);
        ASSERT_FALSE(client.progress.records.empty());
        EXPECT_EQ(client.progress.records.front().total_bytes, c.start_total);
        if (c.expected.empty()) {
            EXPECT_EQ(client.progress.records.back().total_bytes, 11u);
        }
    }
}

TEST(FtpTransfersScripted, EmptyFileAndRefusedOrIncompleteUploads) {
    TempDir root;
    PyFtpPeer peer(root.path());
    Client client;
    ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
    TempDir local;
    write_file(local / "empty", "");
    EXPECT_EQ(client.upload(local / "empty", "/empty"), "");
    EXPECT_TRUE(fs::exists(root / "empty"));
    EXPECT_EQ(fs::file_size(root / "empty"), 0u);
    {
        std::lock_guard lock(client.progress.mutex);
        ASSERT_EQ(client.progress.records.size(), 2u);
        EXPECT_EQ(client.progress.records[1].status, TransferStatus::completed);
        EXPECT_EQ(client.progress.records[1].bytes_transferred, 0u);
    }
    EXPECT_EQ(client.upload(local / "missing", "/x"), "No such file or directory (os error 2)");
    // Sources that never end: refused before the server sees a STOR.
    ASSERT_EQ(::mkfifo((local / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(client.upload("/dev/zero", "/zero"), "Only regular files can be uploaded");
    EXPECT_EQ(client.upload(local / "fifo", "/fifo"), "Only regular files can be uploaded");
    fs::remove(local / "fifo");
    EXPECT_EQ(client.upload(local / "empty", "/nodir/x").rfind("FTP STOR failed: 550 ", 0), 0u);
    EXPECT_EQ(client.upload(local / "empty", "/"), "Invalid destination file path");
    EXPECT_EQ(client.download("/missing", local / "x").rfind("FTP RETR failed: 550 ", 0), 0u);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"empty"});
    EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"empty"});
    // A file that grows while it is sent.
    auto grow = std::make_shared<std::atomic<bool>>(false);
    write_file(local / "grows", std::string(1024 * 1024, 'a'));
    auto sink = client.progress.sink([&] {
        if (!grow->exchange(true)) {
            std::ofstream(local / "grows", std::ios::app) << std::string(4096, 'b');
        }
    });
    auto message = failure_of([&] {
        client.workers.run(client.driver->upload((local / "grows").string(), "/grows",
                                                 std::make_shared<Latch>(), "t", sink));
    });
    EXPECT_EQ(message, "Incomplete FTP upload: 1052672/1048576 bytes");
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"empty"});
}

TEST(FtpListingsScripted, ServerFormsAndPwdFallback) {
    TempDir root;
    TempDir lines;
    // A line no form takes is left out; right after an entry it would
    // take that entry with it, as the rest of a name cut at a line break.
    write_file(lines / "msdos", "garbage line\r\n"
                                "01-02-23  03:04PM       <DIR>          Folder\r\n"
                                "01-02-23  03:04PM              1,234 b.txt\r\n\r\n"
                                "01-02-23  03:04PM              1 A.txt\r\n");
    write_file(lines / "facts", "type=cdir;modify=20240101000000; .\r\n"
                                "type=file;size=3;modify=20240101000000;unix.mode=0600; z\r\n"
                                "type=dir;modify=20240101000000; y\r\n"
                                "type=file;size=1; bad/name\r\n"
                                "type=file;size=1; caf\xe9\r\n");
    // Without a PWD answer we can read, an absolute path CWD took stands in;
    // a relative one would name other files, so the listing fails.
    struct Case {
        std::vector<std::string> options;
        std::string asked;
        std::vector<std::string> names;
        std::string first_path;
        std::string failure;
    };
    const std::string facts = (lines / "facts").string();
    const std::vector<std::string> fact_names = {"y/", "caf\xef\xbf\xbd", "z"};
    const Case cases[] = {
        {{"--no-mlst", "--list-lines", (lines / "msdos").string()}, "sub", {"Folder/", "A.txt", "b.txt"},
         "/sub/Folder", ""},
        {{"--no-mlst", "--list-lines", facts}, "sub", fact_names, "/sub/y", ""},
        {{"--no-mlst", "--list-lines", facts, "--no-pwd"}, "/sub", fact_names, "/sub/y", ""},
        {{"--no-mlst", "--list-lines", facts, "--pwd-reply", "257 \"sub\""}, "/sub", fact_names, "/sub/y", ""},
        {{"--no-mlst", "--list-lines", facts, "--no-pwd"}, "sub", {}, "", "FTP PWD gave no absolute folder for sub"},
        {{"--no-mlst", "--list-lines", facts, "--pwd-reply", "257 \"sub\""}, "sub", {}, "",
         "FTP PWD gave no absolute folder for sub"},
    };
    fs::create_directory(root / "sub");
    for (const auto& c : cases) {
        PyFtpPeer peer(root.path(), c.options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        std::vector<FileEntry> entries;
        EXPECT_EQ(failure_of([&] { entries = client.list(c.asked); }), c.failure) << c.asked;
        EXPECT_EQ(entry_names(entries), c.names);
        if (!entries.empty()) {
            EXPECT_EQ(entries[0].path, c.first_path);
        }
    }
}

// A tree delete deletes only where it knows what it deletes: the server
// confirms the folder it entered, and every listing line is read. Each
// server here would have had it delete /d/f or a folder it never showed.
TEST(FtpTreeDeleteScripted, StopsBeforeDeletingWhereItCannotBeSure) {
    TempDir lines;
    const std::string dot = "drwxr-xr-x 2 u g 4096 Jan 01 2024 .\r\n";
    const std::string file = "-rw-r--r-- 1 u g 1 Jan 01 2024 f\r\n";
    write_file(lines / "device", dot + file + "crw-r--r-- 1 u g 1 Jan 01 2024 tty\r\n");
    write_file(lines / "split", dot + file + "-rw-r--r-- 1 u g 1 Jan 01 2024 a\nb\r\n");
    write_file(lines / "plain", file);
    const std::string at = "FTP recursive RMD failed at /d: ";
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    const Case cases[] = {
        {{"--pwd-reply", "257 \"/elsewhere\" is the current directory"},
         at + "the server entered /elsewhere instead; nothing there was deleted"},
        {{"--pwd-reply", "257 \"d\""}, at + "the server did not say which folder it entered"},
        {{"--pwd-reply", "257 \"/d"}, at + "the server did not say which folder it entered"},
        {{"--no-pwd"}, at + "the server did not say which folder it entered: 550 No PWD here."},
        {{"--no-mlst", "--list-lines", (lines / "device").string()},
         at + "listing lines or entries not read for sure: 1; nothing in this folder was deleted"},
        // CR LF records: the LF is the name's own, which FTP cannot carry.
        {{"--no-mlst", "--list-lines", (lines / "split").string()},
         "FTP recursive RMD failed at /d/a\nb: FTP cannot carry a line break in a name"},
        {{"--no-mlst", "--list-lines", (lines / "plain").string()},
         at + "this server lists without hidden files, so the folder may hold more than is shown; delete its "
              "contents first"},
    };
    for (const auto& c : cases) {
        TempDir root;
        fs::create_directory(root / "d");
        write_file(root / "d/f", "kept");
        PyFtpPeer peer(root.path(), c.options);
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        EXPECT_EQ(failure_of([&] { client.workers.run(client.driver->remove("/d", true)); }), c.expected)
            << c.options.back();
        EXPECT_EQ(read_file(root / "d/f"), "kept");
        for (const auto& l : peer.commands()) {
            EXPECT_NE(l.rfind("DELE", 0), 0u) << l;
            EXPECT_NE(l.rfind("RMD", 0), 0u) << l;
        }
    }
}

TEST(FtpListingsScripted, PasvNamingAnotherHostStillReachesOurPeer) {
    TempDir root;
    write_file(root / "f", "x");
    PyFtpPeer other(root.path(), {"--pasv-host", "203.0.113.9"});
    Client client;
    ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", other.port(), "user", "secret")), "");
    EXPECT_EQ(entry_names(client.list("/")), std::vector<std::string>{"f"});
    auto sent = other.commands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "PASV"), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "EPSV"), sent.end());

    PyFtpPeer bad(root.path(), {"--pasv-reply", "227 Entering Passive Mode (127,0,0,1,300,1)."});
    Client bad_client;
    ASSERT_EQ(bad_client.connect(profile_for(FtpTls::none, "127.0.0.1", bad.port(), "user", "secret")), "");
    EXPECT_EQ(failure_of([&] { bad_client.list("/"); }).rfind("FTP LIST failed: Invalid PASV reply", 0), 0u);
}

TEST(FtpListingsScripted, EndlessReplyFailsBounded) {
    TempDir root;
    PyFtpPeer peer(root.path(), {"--endless-reply"});
    Client client;
    EXPECT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")),
              "FTP login failed: FTP reply exceeds 1 MiB");
}

TEST(FtpTlsScripted, PyftpdlibExplicitTlsCopies) {
    TempDir root;
    PyFtpPeer peer(root.path(), {}, "good");
    Client client;
    ASSERT_EQ(client.connect(profile_for(FtpTls::explicit_tls, "localhost", peer.port(), "user", "secret")), "");
    TempDir local;
    auto payload = random_bytes(1024 * 1024 + 3, 9);
    write_file(local / "a", payload);
    EXPECT_EQ(client.upload(local / "a", "/a"), "");
    EXPECT_EQ(read_file(root / "a"), payload);
    EXPECT_EQ(client.download("/a", local / "b"), "");
    EXPECT_EQ(read_file(local / "b"), payload);
    auto sent = peer.commands();
    std::vector<std::string> head(sent.begin(), sent.begin() + std::min<std::size_t>(6, sent.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"AUTH TLS", "PBSZ 0", "PROT P", "USER user", "PASS secret", "TYPE I"}));
}

// ---- the control connection while data flows --------------------------------

asio::awaitable<void> list_only(TransferDriver& d, std::string path) { co_await d.list_dir(std::move(path)); }

const std::string closed_text = "FTP connection closed by the server";

// What the connection does after a fault: it answers, or every operation
// says it is closed.
std::string next_operation(Client& client) {
    std::string home;
    auto message = failure([&] { home = client.workers.run(client.driver->home_dir()); });
    return message == "no failure" ? home : message;
}

// The scripted server keeps each data connection open and silent (or never
// starts its TLS): only a watched control connection ends these transfers.
// Each row checks the answer, the files on our side and the next operation.
TEST(FtpControlWatch, ControlFailureEndsTheTransferAtOnce) {
    const std::string bye = "421 Service not available, closing control connection.";
    const std::string gone = "FTP PWD failed: " + closed_text;
    struct Case {
        std::string fault;
        std::string reply;
        std::string op;
        std::vector<std::string> expected; // the whole chain; any one of these
        std::string next;                  // home_dir afterwards
        bool tls_only = false;
    };
    const Case cases[] = {
        {"reply-in-transfer", bye, "list", {"FTP LIST failed: " + bye}, gone},
        {"reply-in-transfer", bye, "download", {bye}, gone},
        {"reply-in-transfer", bye, "upload", {bye}, gone},
        {"reply-in-transfer", "425 Can't open data connection.", "download",
         {"425 Can't open data connection."}, "/"},
        {"reply-in-transfer", "451 Local error in processing.", "upload",
         {"451 Local error in processing."}, "/"},
        {"reply-in-transfer", "451 Local error in processing.", "list",
         {"FTP LIST failed: 451 Local error in processing."}, "/"},
        {"close-in-transfer", "", "list", {"FTP LIST failed: " + closed_text}, gone},
        {"close-in-transfer", "", "download", {closed_text}, gone},
        {"close-in-transfer", "", "upload", {closed_text}, gone},
        // Both connections end at once: either may be noticed first.
        {"close-all-in-transfer", "", "upload", {closed_text, "Connection reset by peer", "Broken pipe"}, gone},
        // Idle: the next command gets the 421 in place of its own answer.
        {"reply-idle", bye, "list", {"FTP CWD to / failed: " + bye}, gone},
        {"reply-before-handshake", "522 SSL connection failed.", "download",
         {"FTP RETR failed: 522 SSL connection failed."}, "/", true},
        {"reply-before-handshake", "522 SSL connection failed.", "upload",
         {"FTP STOR failed: 522 SSL connection failed."}, "/", true},
        {"reply-before-handshake", bye, "list", {"FTP LIST failed: " + bye}, gone, true},
    };
    TempDir local;
    // More than loopback's socket buffers hold, so an upload is still
    // copying when the server stops reading.
    write_file(local / "src", random_bytes(16 * 1024 * 1024, 2));
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            if (c.tls_only && !tls) continue;
            const std::string row = c.fault + " " + c.reply + " " + c.op + (tls ? " tls" : "");
            test::FaultFtpPeer peer(c.fault, c.reply, tls ? "good" : "");
            Client client;
            ASSERT_EQ(client.connect(profile_for(tls ? FtpTls::explicit_tls : FtpTls::none, "localhost", peer.port(),
                                                 "user", "secret")),
                      "")
                << row;
            if (c.fault == "reply-idle") std::this_thread::sleep_for(std::chrono::milliseconds(300));
            write_file(local / "dst", "kept");
            auto cancel = std::make_shared<Latch>();
            auto ex = client.workers.executor();
            auto& d = *client.driver;
            auto done = [&]() -> std::future<void> {
                if (c.op == "list") return asio::co_spawn(ex, list_only(d, "/"), asio::use_future);
                if (c.op == "download")
                    return asio::co_spawn(ex, d.download("/f", (local / "dst").string(), cancel, "t", {}),
                                          asio::use_future);
                return asio::co_spawn(ex, d.upload((local / "src").string(), "/f", cancel, "t", {}), asio::use_future);
            }();
            // Without the watch these wait on the data connection for ever.
            ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << row;
            auto message = failure([&] { done.get(); });
            EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), message), c.expected.end())
                << row << ": " << message;
            EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"dst", "src"})) << row;
            EXPECT_EQ(read_file(local / "dst"), "kept") << row;
            EXPECT_FALSE(dynamic_cast<transfer::FtpDriver&>(d).busy()) << row;
            EXPECT_EQ(next_operation(client), c.next) << row;
        }
    }
}

// A data connection that breaks while the control connection lives, and a
// final reply whose read is cut short by the end of the data: either way the
// transfer's reply must not be taken for the next command's answer.
TEST(FtpControlWatch, TheNextCommandGetsItsOwnReply) {
    struct Case {
        std::string fault;
        std::string op;
        std::vector<std::string> expected; // the outer message, any one of these; empty: success
    };
    const Case cases[] = {
        {"reset-data-in-transfer", "list", {"FTP LIST failed: Connection reset by peer"}},
        {"reset-data-in-transfer", "download", {"Connection reset by peer"}},
        // A write after the reset may meet the closed pipe instead.
        {"reset-data-in-transfer", "upload", {"Connection reset by peer", "Broken pipe"}},
        {"split-final", "list", {""}},
        {"split-final", "download", {""}},
        {"split-final", "upload", {""}},
    };
    TempDir local;
    write_file(local / "src", random_bytes(16 * 1024 * 1024, 4));
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            const std::string row = c.fault + " " + c.op + (tls ? " tls" : "");
            test::FaultFtpPeer peer(c.fault, "", tls ? "good" : "");
            Client client;
            ASSERT_EQ(client.connect(profile_for(tls ? FtpTls::explicit_tls : FtpTls::none, "localhost", peer.port(),
                                                 "user", "secret")),
                      "")
                << row;
            std::string message;
            std::vector<FileEntry> entries;
            if (c.op == "list")
                message = failure_of([&] { entries = client.list("/"); });
            else if (c.op == "download")
                message = client.download("/f", local / "dst");
            else
                message = client.upload(local / "src", "/f");
            EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), message), c.expected.end())
                << row << ": " << message;
            if (c.expected[0].empty() && c.op == "list") {
                EXPECT_EQ(entry_names(entries), std::vector<std::string>{"first"}) << row;
            }
            if (c.expected[0].empty() && c.op == "download") {
                EXPECT_EQ(read_file(local / "dst"), std::string(4096, 'x')) << row;
                fs::remove(local / "dst");
            }
            EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"src"}) << row;
            EXPECT_EQ(next_operation(client), "/") << row;
        }
    }
}

TEST(FtpControlWatch, ListingUpToTheCapAndJustOver) {
    TempDir root;
    TempDir lines;
    const std::string entry = "-rw-r--r-- 1 u g 3 Jan 01 2024 real\r\n";
    const std::size_t cap = 64 * 1024 * 1024;
    struct Case {
        std::size_t size;
        std::string expected;
    };
    const Case cases[] = {
        {cap, "no failure"},
        {cap + 1, "FTP LIST failed: FTP listing exceeds 64 MiB"},
    };
    write_file(root / "f", "abc");
    for (const auto& c : cases) {
        {
            // Lines no form accepts up to the size, then one real entry
            // (right after an entry they would read as the rest of its name).
            std::string bytes;
            std::string filler(1023, 'z');
            filler += '\n';
            while (bytes.size() + filler.size() + entry.size() <= c.size) bytes += filler;
            auto pad = c.size - entry.size() - bytes.size();
            if (pad > 0) bytes += std::string(pad - 1, 'z') + "\n";
            bytes += entry;
            write_file(lines / "listing", bytes);
        }
        PyFtpPeer peer(root.path(), {"--no-mlst", "--list-lines", (lines / "listing").string()});
        Client client;
        ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
        std::vector<FileEntry> entries;
        EXPECT_EQ(failure([&] { entries = client.list("/"); }), c.expected);
        if (c.expected == "no failure") {
            EXPECT_EQ(entry_names(entries), std::vector<std::string>{"real"});
        }
        // Still in step with the server afterwards.
        TempDir local;
        EXPECT_EQ(client.download("/f", local / "f"), "");
        EXPECT_EQ(read_file(local / "f"), "abc");
    }
    fs::remove(lines / "listing");
}

// ---- a server that stops answering in the middle of a transfer -------------

// A transfer task's last record, once it has come.
struct LastRecord {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<TransferProgress> last;
    transfer::ProgressSink sink() {
        return [this](const TransferProgress& p) {
            if (p.status == TransferStatus::running) return;
            std::lock_guard lock(mutex);
            last = p;
            came.notify_all();
        };
    }
    std::optional<TransferProgress> wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        came.wait_for(lock, limit, [this] { return last.has_value(); });
        return last;
    }
};

asio::awaitable<std::vector<FileEntry>> listed(std::shared_ptr<TransferDriver> d, std::string path) {
    auto listing = d->list_dir(std::move(path));
    co_return co_await std::move(listing);
}

// The listing, noting when the driver answered. What the test's future adds
// (the spawned task's end, posted through the workers) took up to 2.3 s
// under ThreadSanitizer beside busy work, after an answer in under 2 ms.
asio::awaitable<std::vector<FileEntry>> listed_noting_when(std::shared_ptr<TransferDriver> d, std::string path,
                                                           std::chrono::steady_clock::time_point& answered) {
    auto listing = listed(std::move(d), std::move(path));
    try {
        auto entries = co_await std::move(listing);
        answered = std::chrono::steady_clock::now();
        co_return entries;
    } catch (...) {
        answered = std::chrono::steady_clock::now();
        throw;
    }
}

// pyftpdlib leaves one step of a download or an upload unanswered: the type
// probe (MLST), SIZE, RETR or STOR itself, the data connection after its
// 150 (nothing sent, nothing read), or the 226 after the data. A cancel, a
// disconnect and the end of the program each end the transfer at once, as
// "cancelled" with the reason, and a listing queued behind it answers:
// after a cancel with the folder (through ABOR, or over a new connection
// where the server answers nothing more), else with the connection's text.
TEST(FtpStalledTransfers, CancelDisconnectAndQuitEndEveryWait) {
    using namespace std::chrono_literals;
    struct Row {
        std::string stall;
        bool upload;
        std::string sent; // the command the server stalls on, as it begins
        bool wedged;
        std::string end;
    };
    std::vector<Row> rows;
    const Row steps[] = {
        {"MLST", false, "MLST /f", false, ""}, {"SIZE", false, "SIZE /f", false, ""},
        {"RETR", false, "RETR /f", false, ""}, {"data", false, "RETR /f", false, ""},
        {"final", false, "RETR /f", false, ""}, {"MLST", true, "MLST /up", false, ""},
        {"STOR", true, "STOR /.tarnfield-part-", false, ""}, {"data", true, "STOR /.tarnfield-part-", false, ""},
        {"final", true, "STOR /.tarnfield-part-", false, ""},
    };
    for (const auto& step : steps)
        for (const char* end : {"cancel", "disconnect", "quit"}) {
            rows.push_back(step);
            rows.back().end = end;
        }
    // A server that takes no ABOR either: only a new connection answers.
    for (const Row& wedged : {Row{"RETR", false, "RETR /f", true, "cancel"}, Row{"final", false, "RETR /f", true, "cancel"},
                              Row{"data", true, "STOR /.tarnfield-part-", true, "cancel"}})
        rows.push_back(wedged);
    for (const auto& c : rows) {
        const std::string row = c.stall + (c.upload ? " upload " : " download ") + c.end + (c.wedged ? " wedged" : "");
        TempDir root, local;
        write_file(root / "f", random_bytes(256 * 1024, 3));
        write_file(local / "src", random_bytes(1024 * 1024, 4));
        std::vector<std::string> options{"--stall", c.stall};
        if (c.wedged) options.push_back("--wedged");
        PyFtpPeer peer(root.path(), options);
        Workers workers;
        auto manager = transfer::TransferManager::create();
        const auto conn = connected(*manager, workers, peer);
        auto driver = manager->connection(conn);
        LastRecord record;
        if (c.upload)
            manager->start_transfer(conn, "t", TransferDirection::upload, (local / "src").string(), "/up",
                                    record.sink(), workers.executor());
        else
            manager->start_transfer(conn, "t", TransferDirection::download, (local / "dst").string(), "/f",
                                    record.sink(), workers.executor());
        auto reached = [&] {
            for (const auto& line : peer.commands())
                if (line.starts_with(c.sent)) return true;
            return false;
        };
        for (auto give_up = std::chrono::steady_clock::now() + 30s; !reached() && std::chrono::steady_clock::now() < give_up;)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(reached()) << row;
        // The data goes through; then the transfer waits on its 226.
        if (c.stall == "final") std::this_thread::sleep_for(300ms);
        auto listing = asio::co_spawn(workers.executor(), listed(driver, "/"), asio::use_future);
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(listing.wait_for(0s), std::future_status::timeout) << row; // queued behind the transfer

        const auto ending_at = std::chrono::steady_clock::now();
        if (c.end == "cancel")
            manager->cancel_transfer("t");
        else if (c.end == "disconnect")
            manager->disconnect(conn);
        else
            EXPECT_TRUE(manager->close_all(10s)) << row;
        // Only a hang guard: without the cancel these wait as long as the server is silent.
        auto last = record.wait(20s);
        ASSERT_TRUE(last) << row;
        const auto ended = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ending_at);
        std::printf("[ ending   ] %s: ended %.1f ms after the %s\n", row.c_str(), ended.count(), c.end.c_str());
        EXPECT_LT(ended, 5s) << row;
        const std::string text = c.end == "cancel"       ? "Transfer cancelled"
                                 : c.end == "disconnect" ? "The remote file connection was closed"
                                                         : "The application is closing";
        EXPECT_EQ(last->status, TransferStatus::cancelled) << row;
        EXPECT_EQ(last->error, text) << row;

        ASSERT_EQ(listing.wait_for(30s), std::future_status::ready) << row;
        std::vector<FileEntry> entries;
        auto answer = failure_of([&] { entries = listing.get(); });
        if (c.end == "cancel") {
            EXPECT_EQ(answer, "") << row;
            EXPECT_EQ(entry_names(entries), std::vector<std::string>{"f"}) << row;
            // The staged upload is gone by the time the connection answers.
            EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"f"}) << row;
        } else {
            EXPECT_EQ(answer, text) << row;
        }
        EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"src"}) << row;
        // What still cleans up after a disconnect ends before the next row.
        auto& ftp = dynamic_cast<transfer::FtpDriver&>(*driver);
        for (auto give_up = std::chrono::steady_clock::now() + 20s; ftp.busy() && std::chrono::steady_clock::now() < give_up;)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(ftp.busy()) << row;
    }
}

// Polls `done` every 10 ms until it holds or `limit` passes: only a hang guard.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto give_up = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < give_up;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::size_t lines_starting(const PyFtpPeer& peer, std::string_view start) {
    auto sent = peer.commands();
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

std::string text_of(const std::string& end) {
    return end == "disconnect" ? "The remote file connection was closed" : "The application is closing";
}

// A transfer queued behind what holds the connection (a listing whose MLSD
// the server never ends, or the clean-up of a cancelled transfer whose
// server answers nothing) ends on its own cancel at once, with nothing sent
// for it; the end of the program ends it as well.
TEST(FtpStalledTransfers, QueuedTransferEndsOnItsOwnCancel) {
    using namespace std::chrono_literals;
    struct Row {
        std::string behind; // "listing" or "clean-up"
        bool upload;
        std::string end; // "cancel" or "quit"
    };
    std::vector<Row> rows;
    for (const char* behind : {"listing", "clean-up"})
        for (bool upload : {false, true})
            for (const char* end : {"cancel", "quit"}) rows.push_back({behind, upload, end});
    for (const auto& c : rows) {
        const std::string row = c.behind + (c.upload ? " upload " : " download ") + c.end;
        TempDir root, local;
        write_file(root / "f", random_bytes(64 * 1024, 3));
        write_file(root / "queued", "q");
        write_file(local / "src", "s");
        const bool listing = c.behind == "listing";
        std::vector<std::string> options =
            listing ? std::vector<std::string>{"--stalled-listing"} : std::vector<std::string>{"--stall", "RETR", "--wedged"};
        PyFtpPeer peer(root.path(), options);
        Workers workers;
        auto manager = transfer::TransferManager::create();
        const auto conn = connected(*manager, workers, peer);
        auto driver = manager->connection(conn);
        auto& ftp = dynamic_cast<transfer::FtpDriver&>(*driver);
        std::optional<std::future<std::vector<FileEntry>>> held_listing;
        LastRecord first;
        if (listing) {
            held_listing = asio::co_spawn(workers.executor(), listed(driver, "/"), asio::use_future);
            ASSERT_TRUE(eventually([&] { return lines_starting(peer, "MLSD") > 0; })) << row;
        } else {
            manager->start_transfer(conn, "a", TransferDirection::download, (local / "a").string(), "/f",
                                    first.sink(), workers.executor());
            ASSERT_TRUE(eventually([&] { return lines_starting(peer, "RETR /f") > 0; })) << row;
            manager->cancel_transfer("a");
            ASSERT_TRUE(first.wait(20s)) << row;
        }
        LastRecord record;
        if (c.upload)
            manager->start_transfer(conn, "b", TransferDirection::upload, (local / "src").string(), "/queued",
                                    record.sink(), workers.executor());
        else
            manager->start_transfer(conn, "b", TransferDirection::download, (local / "queued").string(), "/queued",
                                    record.sink(), workers.executor());
        std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(record.wait(0s)) << row; // queued
        ASSERT_TRUE(ftp.busy()) << row;

        const auto ending_at = std::chrono::steady_clock::now();
        std::optional<std::future<bool>> closing;
        if (c.end == "cancel")
            manager->cancel_transfer("b");
        else
            closing = std::async(std::launch::async, [&] { return manager->close_all(10s); });
        auto last = record.wait(20s);
        ASSERT_TRUE(last) << row;
        const auto ended = std::chrono::steady_clock::now() - ending_at;
        // Whatever held the connection still holds it: the transfer did not wait for it.
        if (c.end == "cancel") {
            EXPECT_TRUE(ftp.busy()) << row;
        }
        EXPECT_LT(ended, 1s) << row;
        EXPECT_EQ(last->status, TransferStatus::cancelled) << row;
        EXPECT_EQ(last->error, c.end == "cancel" ? "Transfer cancelled" : "The application is closing") << row;
        for (const auto& line : peer.commands()) EXPECT_EQ(line.find("queued"), std::string::npos) << row << ": " << line;

        if (closing) {
            EXPECT_TRUE(closing->get()) << row;
        } else {
            manager->disconnect(conn);
        }
        if (held_listing) {
            ASSERT_EQ(held_listing->wait_for(20s), std::future_status::ready) << row;
            EXPECT_NE(failure_of([&] { held_listing->get(); }), "") << row;
        }
        EXPECT_TRUE(eventually([&] { return !ftp.busy(); })) << row;
        EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"src"}) << row;
    }
}

// After a cancel on a server that answers nothing, the new control
// connection's server greets and never answers USER: the new login gives up
// within the connect limit, and the connection is closed: what waited for
// it and what comes later answer at once with the connection's text. The
// end of the program ends the new login as well.
TEST(FtpStalledTransfers, ReloginThatNeverAnswersGivesUp) {
    using namespace std::chrono_literals;
    for (const std::string end : {"cancel", "quit"}) {
        TempDir root, local;
        write_file(root / "f", random_bytes(64 * 1024, 3));
        PyFtpPeer peer(root.path(), {"--stall", "RETR", "--wedged", "--mute-relogin"});
        Workers workers;
        auto manager = transfer::TransferManager::create();
        const auto conn = connected(*manager, workers, peer, test_options(2s));
        auto driver = manager->connection(conn);
        LastRecord record;
        manager->start_transfer(conn, "t", TransferDirection::download, (local / "dst").string(), "/f",
                                record.sink(), workers.executor());
        ASSERT_TRUE(eventually([&] { return lines_starting(peer, "RETR /f") > 0; })) << end;
        auto waiting = asio::co_spawn(workers.executor(), listed(driver, "/"), asio::use_future);
        manager->cancel_transfer("t");
        auto last = record.wait(20s);
        ASSERT_TRUE(last) << end;
        EXPECT_EQ(last->error, "Transfer cancelled") << end;
        // The new connection's USER, which the server leaves unanswered.
        ASSERT_TRUE(eventually([&] { return lines_starting(peer, "USER") == 2; })) << end;
        const auto relogin_at = std::chrono::steady_clock::now();
        std::string text = "The remote file connection was closed";
        if (end == "quit") {
            EXPECT_TRUE(manager->close_all(10s)) << end;
            text = "The application is closing";
        }
        // Only a hang guard: without a limit the new login waits for good.
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << end;
        std::printf("[ relogin  ] %s: the waiting listing answered %.1f ms after the new USER\n", end.c_str(),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - relogin_at).count());
        EXPECT_EQ(failure_of([&] { waiting.get(); }), text) << end;
        // Later operations answer at once, sending nothing.
        const auto sent = peer.commands().size();
        const auto later_at = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point answered;
        auto later = asio::co_spawn(workers.executor(), listed_noting_when(driver, "/", answered), asio::use_future);
        ASSERT_EQ(later.wait_for(20s), std::future_status::ready) << end; // a hang guard
        EXPECT_LT(answered - later_at, 1s) << end;
        EXPECT_EQ(failure_of([&] { later.get(); }), text) << end;
        if (end == "cancel") {
            LastRecord again;
            manager->start_transfer(conn, "u", TransferDirection::download, (local / "dst").string(), "/f",
                                    again.sink(), workers.executor());
            auto failed = again.wait(1s);
            ASSERT_TRUE(failed) << end;
            EXPECT_EQ(failed->status, TransferStatus::failed) << end;
            EXPECT_EQ(failed->error, text) << end;
        }
        EXPECT_EQ(peer.commands().size(), sent) << end;
        // The clean-up lets go of the connection once its race has finished
        // both sides, a moment after the end it raised reached the callers.
        EXPECT_TRUE(eventually([&] { return !dynamic_cast<transfer::FtpDriver&>(*driver).busy(); }, 2s)) << end;
        EXPECT_EQ(names_in(local.path()), std::vector<std::string>{}) << end;
    }
}

// An upload whose RNFR or RNTO the server never answers: a cancel leaves
// the renames to finish, but a disconnect ends them after a short wait, as
// the end of the program does, with the connection's text; where the old
// file had been moved aside, the text says where it is.
TEST(FtpStalledTransfers, StalledRenameEndsOnDisconnect) {
    using namespace std::chrono_literals;
    struct Row {
        std::string stall; // RNFR or RNTO
        int at;            // the n-th of its name
        bool existing;     // the target exists and RNTO does not overwrite: the old file is moved aside first
        std::string end;
    };
    std::vector<Row> rows;
    for (const Row& r : {Row{"RNFR", 1, false, ""}, Row{"RNTO", 1, false, ""}, Row{"RNFR", 3, true, ""},
                         Row{"RNTO", 3, true, ""}})
        for (const char* end : {"disconnect", "quit"}) {
            rows.push_back(r);
            rows.back().end = end;
        }
    for (const auto& c : rows) {
        const std::string row = c.stall + " " + std::to_string(c.at) + (c.existing ? " over a file " : " ") + c.end;
        TempDir root, local;
        write_file(local / "src", "new");
        std::vector<std::string> options{"--stall", c.stall, "--stall-at", std::to_string(c.at)};
        if (c.existing) {
            write_file(root / "up", "old");
            options.push_back("--rnto-no-overwrite");
        }
        PyFtpPeer peer(root.path(), options);
        Workers workers;
        auto manager = transfer::TransferManager::create();
        const auto conn = connected(*manager, workers, peer);
        auto driver = manager->connection(conn);
        LastRecord record;
        manager->start_transfer(conn, "t", TransferDirection::upload, (local / "src").string(), "/up", record.sink(),
                                workers.executor());
        ASSERT_TRUE(eventually([&] { return lines_starting(peer, c.stall + " ") == static_cast<std::size_t>(c.at); }))
            << row;
        if (c.end == "disconnect")
            manager->disconnect(conn);
        else
            EXPECT_TRUE(manager->close_all(10s)) << row;
        // Only a hang guard: without the end the upload waits as long as the server.
        auto last = record.wait(10s);
        ASSERT_TRUE(last) << row;
        EXPECT_EQ(last->status, TransferStatus::cancelled) << row;
        const std::string text = text_of(c.end);
        ASSERT_TRUE(last->error) << row;
        if (!c.existing) {
            EXPECT_EQ(*last->error, text) << row;
        } else {
            // The old file waits under its backup name, and the text names it.
            const std::string lead = "Original FTP file remains at /";
            ASSERT_TRUE(last->error->starts_with(lead) && last->error->ends_with(": " + text)) << row << ": " << *last->error;
            const auto backup = last->error->substr(lead.size(), last->error->size() - lead.size() - text.size() - 2);
            EXPECT_TRUE(backup.starts_with(".tarnfield-backup-")) << row << ": " << backup;
            EXPECT_EQ(read_file(root / backup), "old") << row;
        }
        EXPECT_TRUE(eventually([&] { return !dynamic_cast<transfer::FtpDriver&>(*driver).busy(); })) << row;
    }
}

// ---- the password kept for a new login ---------------------------------------

// A password made at run time and kept only shifted by one, so the search
// for it finds the copies others made, never its own needle.
class SecretNeedle {
public:
    explicit SecretNeedle(std::size_t size) {
        std::mt19937 generator(std::random_device{}());
        for (std::size_t i = 0; i < size; ++i) shifted_.push_back(static_cast<char>('a' + generator() % 26 + 1));
    }
    // Into `text`, sized once: no grown-out copy left behind.
    void write_to(std::string& text) const {
        text.assign(shifted_.size(), '\0');
        for (std::size_t i = 0; i < shifted_.size(); ++i) text[i] = static_cast<char>(shifted_[i] - 1);
    }
    // Places in this process's writable memory that hold the password's last
    // `tail` bytes (a freed buffer loses its first bytes to the allocator).
    // AddressSanitizer's shadow, mapped read-write by the terabyte, holds
    // no program data: reading it all would take hours.
    static bool in_shadow([[maybe_unused]] std::uintptr_t from, [[maybe_unused]] std::uintptr_t to) {
#if defined(__SANITIZE_ADDRESS__)
        constexpr std::uintptr_t shadow_from = 0x7fff8000, shadow_to = 0x10007fff8000;
        return from >= shadow_from && to <= shadow_to;
#else
        return false;
#endif
    }
    std::size_t copies_in_memory(std::size_t tail) const {
        const std::string_view wanted = std::string_view(shifted_).substr(shifted_.size() - tail);
        std::ifstream maps("/proc/self/maps");
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
        for (std::string line; std::getline(maps, line);) {
            std::uintptr_t from = 0, to = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
            if (perms[0] == 'r' && perms[1] == 'w' && line.find("[vvar") == std::string::npos && !in_shadow(from, to))
                ranges.emplace_back(from, to);
        }
        int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mem < 0) return ~std::size_t{0};
        std::vector<char> chunk(1 << 20);
        std::size_t found = 0;
        for (auto [from, to] : ranges)
            for (std::uintptr_t at = from; at < to;) {
                auto want = std::min<std::uintptr_t>(chunk.size(), to - at);
                auto n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
                if (n <= 0) break;
                auto got = static_cast<std::size_t>(n);
                // memchr finds the candidates: a byte loop took most of a minute under the sanitizer.
                const char first = static_cast<char>(wanted[0] - 1);
                for (std::size_t i = 0; i + wanted.size() <= got; ++i) {
                    const void* at_first = std::memchr(chunk.data() + i, first, got - wanted.size() + 1 - i);
                    if (!at_first) break;
                    i = static_cast<std::size_t>(static_cast<const char*>(at_first) - chunk.data());
                    std::size_t k = 1;
                    while (k < wanted.size() && chunk[i + k] == static_cast<char>(wanted[k] - 1)) ++k;
                    if (k == wanted.size()) ++found;
                }
                // Overlapping reads: a copy across the edge is seen once.
                at += got > wanted.size() ? got - wanted.size() + 1 : got;
                if (got < want) break;
            }
        ::close(mem);
        return found;
    }

private:
    std::string shifted_;
};

// Every copy of the password the FTP side makes, the one kept for a new
// login after a cancel included, is wiped once the connection ends: at a
// disconnect (while an operation still holds the driver), at the end of the
// program, and when its last holder lets go; short passwords (kept inside a
// string object) and long ones alike, and after a new login used it again.
TEST(FtpConnect, PasswordIsWipedOnceTheConnectionEnds) {
    using namespace std::chrono_literals;
    struct Row {
        std::size_t size;
        std::string end; // "disconnect", "quit" or "dropped"
        bool relogin;
    };
    std::vector<Row> rows;
    for (std::size_t size : {12u, 48u})
        for (const char* end : {"disconnect", "quit", "dropped"}) rows.push_back({size, end, false});
    rows.push_back({48, "disconnect", true});
    for (const auto& c : rows) {
        const std::string row = std::to_string(c.size) + " " + c.end + (c.relogin ? " after a new login" : "");
        TempDir root, local;
        write_file(root / "f", random_bytes(64 * 1024, 3));
        std::vector<std::string> options{"--any-password"};
        if (c.relogin) options.insert(options.end(), {"--stall", "final", "--wedged"});
        PyFtpPeer peer(root.path(), options);
        const SecretNeedle needle(c.size);
        const std::size_t tail = std::min<std::size_t>(c.size, 24);
        Workers workers;
        auto manager = transfer::TransferManager::create();
        std::shared_ptr<TransferDriver> driver;
        {
            auto profile = profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", std::string());
            needle.write_to(*profile.password);
            auto connecting = transfer::connect_ftp(std::move(profile), test_options());
            // What the move left here is this test's, not the driver's.
            wipe_text(*profile.password);
            driver = workers.run(std::move(connecting));
        }
        // Dropped: nothing ends the connection but its last holder letting go.
        const auto conn = c.end == "dropped" ? std::string() : manager->insert(driver);
        if (c.relogin) {
            // A cancel the wedged server never answers: a new login takes the connection's place.
            LastRecord record;
            std::atomic<bool> running{false};
            manager->start_transfer(
                conn, "t", TransferDirection::download, (local / "dst").string(), "/f",
                [&](const TransferProgress& p) {
                    if (p.status == TransferStatus::running) running = true;
                    record.sink()(p);
                },
                workers.executor());
            ASSERT_TRUE(eventually([&] { return running.load(); })) << row;
            std::this_thread::sleep_for(300ms); // the data goes through; the 226 never comes
            manager->cancel_transfer("t");
            ASSERT_TRUE(record.wait(20s)) << row;
            auto& ftp = dynamic_cast<transfer::FtpDriver&>(*driver);
            ASSERT_TRUE(eventually([&] { return !ftp.busy(); })) << row;
            EXPECT_EQ(entry_names(workers.run(driver->list_dir("/"))), std::vector<std::string>{"f"}) << row;
        } else {
            EXPECT_EQ(entry_names(workers.run(driver->list_dir("/"))), std::vector<std::string>{"f"}) << row;
        }
        // The search sees the copy the live connection keeps.
        EXPECT_GE(needle.copies_in_memory(tail), 1u) << row;
        if (c.end == "disconnect") {
            manager->disconnect(conn); // `driver` is still held, as by an operation running on it
        } else if (c.end == "quit") {
            EXPECT_TRUE(manager->close_all(5s)) << row;
        } else {
            ASSERT_EQ(driver.use_count(), 1) << row;
            driver.reset();
        }
        EXPECT_EQ(needle.copies_in_memory(tail), 0u) << row;
    }
}

// ---- the connection lock -------------------------------------------------------

asio::awaitable<void> take_and_note(AsyncMutex& lock, std::mutex& m, std::vector<int>& order, int i) {
    auto guard = co_await lock.acquire();
    std::lock_guard l(m);
    order.push_back(i);
}

TEST(FtpLockQueue, ServesInOrderAndCancelledWaitersLeave) {
    Workers workers;
    AsyncMutex lock;
    auto ex = workers.executor();
    std::mutex m;
    std::vector<int> order;
    auto holder = workers.run([&]() -> asio::awaitable<AsyncMutex::Guard> { co_return co_await lock.acquire(); }());
    std::vector<std::future<void>> waiters;
    std::vector<asio::cancellation_signal> signals(5);
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(asio::co_spawn(ex, take_and_note(lock, m, order, i),
                                         asio::bind_cancellation_slot(signals[static_cast<std::size_t>(i)].slot(),
                                                                      asio::use_future)));
        // Arrival order is the order they queue in.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A slot is not thread-safe: emit where the waiter runs (one strand-free
    // io_context, so post and wait for it).
    for (std::size_t i : {1u, 3u})
        workers.run([&signals, i]() -> asio::awaitable<void> {
            signals[i].emit(asio::cancellation_type::terminal);
            co_return;
        }());
    EXPECT_THROW(waiters[1].get(), std::system_error);
    EXPECT_THROW(waiters[3].get(), std::system_error);
    holder.release();
    for (int i : {0, 2, 4}) waiters[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
    EXPECT_FALSE(lock.held());
}

TEST(FtpLockQueue, DownloadCancelledWhileWaitingSendsNothing) {
    TempDir root;
    write_file(root / "big", random_bytes(32 * 1024 * 1024, 1));
    write_file(root / "small", "s");
    PyFtpPeer peer(root.path());
    Client client;
    ASSERT_EQ(client.connect(profile_for(FtpTls::none, "127.0.0.1", peer.port(), "user", "secret")), "");
    TempDir local;
    auto ex = client.workers.executor();
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    auto sink = client.progress.sink([&] {
        if (!once.exchange(true)) {
            started.set_value();
            released.wait();
        }
    });
    auto first = asio::co_spawn(
        ex, client.driver->download("/big", (local / "big").string(), std::make_shared<Latch>(), "a", sink),
        asio::use_future);
    started.get_future().wait();
    auto cancel = std::make_shared<Latch>();
    auto second = asio::co_spawn(ex, client.driver->download("/small", (local / "small").string(), cancel, "b", {}),
                                 asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->fire();
    release.set_value();
    first.get();
    EXPECT_EQ(failure_of([&] { second.get(); }), "Transfer cancelled");
    auto sent = peer.commands();
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "SIZE /small"), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "RETR /small"), sent.end());
    EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"big"});
}

} // namespace
} // namespace brackwen::testing
