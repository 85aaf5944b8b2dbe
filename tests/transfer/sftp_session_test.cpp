// The SFTP engine and driver against OpenSSH's sftp-server over a socketpair.

#include "transfer/sftp_peer.hpp"
#include "support/temp_dir.hpp"
#include "transfer/remote_path.hpp"

#include <fstream>
#include <set>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
using transfer::SftpDriver;
using namespace transfer::sftp;

// Collects the bare file names of `dir`'s direct entries, without recursing, and sorts them so
// they compare as a fixed list. The tests use it to show that no staged file is left beside a
// target. `fs::directory_iterator` throws if `dir` is missing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Masks with 07777, which keeps the permission bits and the setuid, setgid and sticky bits and
// drops the file-type bits. The `stat` result is not checked: on failure `st` stays zeroed, so the
// answer is 0.
std::uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Bundles a temp dir, a local-file pool, the worker pool, a live sftp-server, a started session
// and a driver. Members are built in declaration order, so `files` and `workers` already exist
// when the initializer list starts the session through them. They are destroyed in reverse order,
// so the server is killed before `dir` is removed.
struct Rig {
    // Local file work on a pool of its own, as the program runs it.
    explicit Rig(PeerOptions options = {}, SessionOptions session_options = {})
        : peer(std::move(options)), session(start_session(workers, peer, session_options)),
          driver(std::make_shared<SftpDriver>(nullptr, session, files.get_executor())) {}
    // Tasks end on both pools after a test's last wait, and each may hold work
    // on the other: stop every thread, then destroy what both hold queued,
    // before either pool is freed.
    ~Rig() {
        // The order matters: `Workers::stop` joins its own threads, but the pool's `stop` only
        // asks its threads to end.
        workers.stop();
        files.stop();
        // Joined before either `shutdown` below, because destroying queued work is only done once
        // no thread of that pool can still run it.
        files.join();
        // Handlers queued here may refer to `files`, so they are destroyed before `files` drops
        // its own queue and before either member is freed.
        workers.drop_queued();
        files.shutdown();
    }
    // Declared first, so it is destroyed last, after the server process has been killed and waited
    // for.
    TempDir dir;
    Droppable<asio::thread_pool> files{2};
    Workers workers;
    // Spawned by the Rig constructor with the given options; its client end is handed to the
    // session by `start_session`.
    SftpServerPeer peer;
    std::shared_ptr<Session> session;
    // Receives the session and `files`' executor for its local file work; `files` is declared
    // above `driver`, so it exists when `driver` is built.
    std::shared_ptr<SftpDriver> driver;

    // Every progress report from `sink()` is appended here. Readers take `mutex`, because reports
    // arrive on worker threads.
    std::vector<TransferProgress> records;
    std::mutex mutex;
    // The returned sink captures `this`, so it must not be called after the Rig is gone.
    transfer::ProgressSink sink() {
        return [this](const TransferProgress& p) {
            std::lock_guard lock(mutex);
            records.push_back(p);
        };
    }
    // With no cancel signal given, a fresh unfired `Latch` is used. The result is an empty string
    // on success and otherwise the thrown message, which lets a test compare outcomes with
    // `EXPECT_EQ`.
    std::string upload(const fs::path& local, const std::string& remote, transfer::CancelSignal cancel = nullptr) {
        if (!cancel) cancel = std::make_shared<Latch>();
        return failure_of([&] { workers.run(driver->upload(local.string(), remote, cancel, "t", sink())); });
    }
    std::string download(const std::string& remote, const fs::path& local, transfer::CancelSignal cancel = nullptr) {
        if (!cancel) cancel = std::make_shared<Latch>();
        return failure_of([&] { workers.run(driver->download(remote, local.string(), cancel, "t", sink())); });
    }
};

// Checks that extension support and read/write limits come from what the server actually offers.
TEST(SftpSession, VersionRecordsOnlyExactExtensionsAndLimits) {
    {
        Rig rig;
        EXPECT_EQ(rig.session->server_version(), 3u);
        EXPECT_TRUE(rig.session->extensions().posix_rename);
        EXPECT_TRUE(rig.session->extensions().fsync);
        EXPECT_TRUE(rig.session->extensions().limits);
        // Here the limits extension is answered, so the reported read limit is above the 32 KiB
        // default.
        EXPECT_GT(rig.session->limits().max_read, 32u * 1024);
    }
    {
        // `-P` makes sftp-server refuse the listed requests. The session must then record all
        // three extensions as absent.
        Rig rig({.args = {"-P", "posix-rename,fsync,limits"}});
        EXPECT_FALSE(rig.session->extensions().posix_rename);
        EXPECT_FALSE(rig.session->extensions().fsync);
        EXPECT_FALSE(rig.session->extensions().limits);
        // With no limits reply, both limits fall back to 32 KiB.
        EXPECT_EQ(rig.session->limits().max_read, 32u * 1024);
        EXPECT_EQ(rig.session->limits().max_write, 32u * 1024);
    }
}

// Runs each metadata operation once against a real directory, then runs each one again where it
// must fail.
TEST(SftpDriverOps, ListMkdirRenameChmodDelete) {
    Rig rig;
    auto root = rig.dir.path().string();
    fs::create_directory(rig.dir / "B");
    write_file(rig.dir / "b.txt", "12345");
    write_file(rig.dir / "a.txt", "");
    // A symlink to a directory is created so the listing has to report it as a non-directory.
    fs::create_symlink(rig.dir / "B", rig.dir / "link");
    ::chmod((rig.dir / "b.txt").c_str(), 04755);

    // The entries are expected as B, a.txt, b.txt, link; the two dot entries are not among the
    // four.
    auto list = rig.workers.run(rig.driver->list_dir(root));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "B");
    EXPECT_TRUE(list[0].is_dir);
    EXPECT_EQ(list[1].name, "a.txt");
    EXPECT_EQ(list[2].name, "b.txt");
    EXPECT_EQ(list[2].size, 5u);
    EXPECT_EQ(list[2].path, root + "/b.txt");
    EXPECT_EQ(list[2].permissions, "rwxr-xr-x"); // setuid not shown
    EXPECT_TRUE(list[2].modified.has_value());
    EXPECT_EQ(list[3].name, "link");
    EXPECT_FALSE(list[3].is_dir); // a link to a directory is not one

    // chmod keeps the special bits of the file and drops the caller's.
    rig.workers.run(rig.driver->chmod((rig.dir / "b.txt").string(), 0644));
    // Worked example: the file was 04755 and the request was 0644. The existing 04000 bit is kept
    // and 0644 is added, giving 04644.
    EXPECT_EQ(mode_of(rig.dir / "b.txt"), 04644u);
    rig.workers.run(rig.driver->chmod((rig.dir / "a.txt").string(), 04777));
    // Worked example: the request was 04777 and the file had no special bits. The caller's 04000
    // is dropped, leaving 0777.
    EXPECT_EQ(mode_of(rig.dir / "a.txt"), 0777u);

    rig.workers.run(rig.driver->mkdir((rig.dir / "new").string()));
    EXPECT_TRUE(fs::is_directory(rig.dir / "new"));
    rig.workers.run(rig.driver->rename((rig.dir / "a.txt").string(), (rig.dir / "new/c.txt").string()));
    EXPECT_TRUE(fs::exists(rig.dir / "new/c.txt"));
    rig.workers.run(rig.driver->remove((rig.dir / "new/c.txt").string(), false));
    EXPECT_FALSE(fs::exists(rig.dir / "new/c.txt"));

    // Each case pairs an operation with the exact message it must throw. The lambdas capture `rig`
    // by reference, so the awaitable is made only inside the loop.
    struct Case {
        std::function<asio::awaitable<void>()> op;
        std::string message;
    } failures[] = {
        {[&] { return rig.driver->mkdir((rig.dir / "new").string()); }, "SFTP mkdir failed"},
        {[&] { return rig.driver->rename((rig.dir / "gone").string(), (rig.dir / "x").string()); }, "SFTP rename failed"},
        {[&] { return rig.driver->remove((rig.dir / "gone").string(), false); }, "SFTP remove_file failed"},
        {[&] { return rig.driver->remove((rig.dir / "gone").string(), true); },
         "SFTP recursive delete failed at " + (rig.dir / "gone").string()},
        {[&] { return rig.driver->chmod((rig.dir / "gone").string(), 0644); }, "SFTP chmod failed"},
        // A bare NUL is no carried text (an escape is NUL and two hex digits).
        {[&] { return rig.driver->mkdir(root + std::string("/a\0b", 4)); }, "Invalid remote path"},
    };
    // A fresh awaitable is built for each case through `c.op()` and run to completion before the
    // next case starts.
    for (auto& c : failures) EXPECT_EQ(failure_of([&] { rig.workers.run(c.op()); }), c.message);
    // The NUL path never reached the server: the session still answers.
    EXPECT_EQ(rig.workers.run(rig.driver->list_dir(root)).size(), 4u);
    // A missing directory is reported with the read_dir wording.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir((rig.dir / "gone").string())); }),
              "SFTP read_dir failed");
}

// A directory link inside the tree must be removed as a link; the walk must not enter it.
TEST(SftpDriverOps, TreeDeleteRemovesLinksNotTheirTargets) {
    Rig rig;
    fs::create_directories(rig.dir / "tree/sub/deeper");
    fs::create_directories(rig.dir / "outside");
    write_file(rig.dir / "outside/keep.txt", "keep");
    write_file(rig.dir / "tree/sub/deeper/f", "x");
    write_file(rig.dir / "tree/g", "y");
    // This link points outside the tree. If the walk followed it, keep.txt would be deleted.
    fs::create_directory_symlink(rig.dir / "outside", rig.dir / "tree/sub/to-outside");
    rig.workers.run(rig.driver->remove((rig.dir / "tree").string(), true));
    EXPECT_FALSE(fs::exists(rig.dir / "tree"));
    // keep.txt being intact shows the delete did not pass through the link.
    EXPECT_EQ(read_file(rig.dir / "outside/keep.txt"), "keep");
}

// Uses a TempDir of its own rather than the Rig's, so that ownership and modes can be set before
// the server starts as nobody.
TEST(SftpDriverOps, TreeDeleteStopsAtFirstRefusal) {
    TempDir root;
    fs::create_directories(root / "tree/locked");
    write_file(root / "tree/locked/f", "x");
    ::chmod(root.path().c_str(), 0777);
    // Uid and gid 65534 match the `--reuid`/`--regid` that `as_nobody` passes to setpriv, so the
    // server owns these two directories. The return value of `chown` is not checked.
    for (auto p : {root / "tree", root / "tree/locked"}) ::chown(p.c_str(), 65534, 65534);
    ::chmod((root / "tree/locked").c_str(), 0555); // nobody cannot remove f
    // This Rig is built after the tree is prepared, so the server as nobody sees the final modes.
    Rig rig({.as_nobody = true});
    // The answer names the entry that stopped the walk.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->remove((root / "tree").string(), true)); }),
              "SFTP recursive delete failed at " + (root / "tree/locked/f").string());
    // f stays because its folder has no write bit, and tree stays because it is not empty.
    EXPECT_TRUE(fs::exists(root / "tree/locked/f"));
    EXPECT_TRUE(fs::exists(root / "tree"));
}

// One parameter set: `name` becomes the test's suffix, `server_args` go to sftp-server, and `size`
// is the byte count of the random source.
struct TransferCase {
    std::string name;
    std::vector<std::string> server_args;
    std::size_t size;
};

class SftpTransfers : public ::testing::TestWithParam<TransferCase> {};

// Uploads over an existing remote file, then downloads back over an existing local file, and
// checks contents, mode, leftover names and progress reports.
TEST_P(SftpTransfers, RoundTripReplacesAndLeavesNoStagedFiles) {
    Rig rig({.args = GetParam().server_args});
    // The 7 is the seed passed to `random_bytes`.
    auto content = random_bytes(GetParam().size, 7);
    fs::create_directories(rig.dir / "remote");
    fs::create_directories(rig.dir / "local");
    write_file(rig.dir / "local/src", content);
    write_file(rig.dir / "remote/dst", "old content");
    ::chmod((rig.dir / "remote/dst").c_str(), 0600);

    EXPECT_EQ(rig.upload(rig.dir / "local/src", (rig.dir / "remote/dst").string()), "");
    EXPECT_EQ(read_file(rig.dir / "remote/dst"), content);
    // dst was set to 0600 before the upload, and the replaced file must still be 0600.
    EXPECT_EQ(mode_of(rig.dir / "remote/dst"), 0600u); // an overwrite never opens up a private file
    EXPECT_EQ(names_in(rig.dir / "remote"), std::vector<std::string>{"dst"});

    write_file(rig.dir / "local/old", "to be replaced");
    EXPECT_EQ(rig.download((rig.dir / "remote/dst").string(), rig.dir / "local/old"), "");
    EXPECT_EQ(read_file(rig.dir / "local/old"), content);
    // Only the replaced "old" and the untouched "src" may remain; no staged download file is left.
    EXPECT_EQ(names_in(rig.dir / "local"), (std::vector<std::string>{"old", "src"}));

    std::lock_guard lock(rig.mutex);
    // Both transfers report into the same list. The first record belongs to the upload and the
    // last to the download, so at least a start and an end record are expected from each.
    ASSERT_GE(rig.records.size(), 4u);
    EXPECT_EQ(rig.records.front().status, TransferStatus::running);
    EXPECT_EQ(rig.records.front().bytes_transferred, 0u);
    EXPECT_EQ(rig.records.back().status, TransferStatus::completed);
    // The upload and the download move the same number of bytes, so the last record can be checked
    // against `content.size()`.
    EXPECT_EQ(rig.records.back().bytes_transferred, content.size());
    EXPECT_EQ(rig.records.back().total_bytes, content.size());
}

// 3 MiB + 17 bytes makes the last chunk a partial one. The zero-size cases check that empty files
// still round-trip. Denying only posix-rename sends the replace through the driver's other
// finalize path.
INSTANTIATE_TEST_SUITE_P(
    Servers, SftpTransfers,
    ::testing::Values(TransferCase{"Extensions", {}, 3 * 1024 * 1024 + 17},
                      TransferCase{"NoExtensions", {"-P", "posix-rename,fsync,limits"}, 3 * 1024 * 1024 + 17},
                      TransferCase{"Empty", {}, 0}, TransferCase{"EmptyNoExtensions", {"-P", "posix-rename"}, 0}),
    [](const auto& info) { return info.param.name; });

// Each failure is given by its exact message, and after each one the destination is checked to be
// unchanged.
TEST(SftpTransferFailures, EachOutcomeLeavesTheDestinationWhole) {
    Rig rig({.args = {"-P", "posix-rename"}});
    fs::create_directories(rig.dir / "remote/adir");
    fs::create_directories(rig.dir / "local/folder");
    write_file(rig.dir / "local/src", random_bytes(200000, 3));
    write_file(rig.dir / "local/keep", "keep");

    // Onto a directory: the replace step refuses, the directory and no staged file remain.
    EXPECT_EQ(rig.upload(rig.dir / "local/src", (rig.dir / "remote/adir").string()), "Failed to finalize uploaded file");
    // Only the directory is left: the staged upload was removed after the finalize failure.
    EXPECT_EQ(names_in(rig.dir / "remote"), std::vector<std::string>{"adir"});
    EXPECT_TRUE(fs::is_empty(rig.dir / "remote/adir"));

    // Missing sources and folders as sources.
    EXPECT_EQ(rig.upload(rig.dir / "local/missing", (rig.dir / "remote/x").string()),
              "Failed to read local file metadata");
    // A folder as a source fails with the open message, not with the regular-file message.
    EXPECT_EQ(rig.upload(rig.dir / "local/folder", (rig.dir / "remote/x").string()), "Failed to open local file");
    // Sources that never end are refused before the staged file is made.
    ASSERT_EQ(::mkfifo((rig.dir / "local/fifo").c_str(), 0600), 0);
    // /dev/zero is a character device that never reaches end-of-file, so it has to be refused
    // before any copy begins.
    EXPECT_EQ(rig.upload("/dev/zero", (rig.dir / "remote/zero").string()), "Only regular files can be uploaded");
    EXPECT_EQ(rig.upload(rig.dir / "local/fifo", (rig.dir / "remote/fifo").string()),
              "Only regular files can be uploaded");
    // No refused upload has left anything in the remote folder.
    EXPECT_EQ(names_in(rig.dir / "remote"), std::vector<std::string>{"adir"});
    fs::remove(rig.dir / "local/fifo");
    EXPECT_EQ(rig.download((rig.dir / "remote/missing").string(), rig.dir / "local/keep"), "Failed to stat remote file");
    EXPECT_EQ(rig.download((rig.dir / "remote/adir").string(), rig.dir / "local/keep"), "Failed to open remote file");
    // Neither failed download touched the existing local file.
    EXPECT_EQ(read_file(rig.dir / "local/keep"), "keep");
    // ".." cannot be used as a destination file name.
    EXPECT_EQ(rig.upload(rig.dir / "local/src", (rig.dir / "remote/..").string()), "Invalid destination file path");

    // A download onto a local folder fails at the final rename; the folder stays as it was.
    write_file(rig.dir / "remote/file", "data");
    // The remote file is readable and the copy succeeds, but a folder cannot be replaced by the
    // final rename.
    EXPECT_EQ(rig.download((rig.dir / "remote/file").string(), rig.dir / "local/folder"),
              "Failed to finalize downloaded file");
    EXPECT_TRUE(fs::is_empty(rig.dir / "local/folder"));
    // Only the three names created earlier remain, so no staged download file is left behind.
    EXPECT_EQ(names_in(rig.dir / "local"), (std::vector<std::string>{"folder", "keep", "src"}));

    // Cancelled before the start: nothing is created.
    auto cancel = std::make_shared<Latch>();
    // Fired before either transfer starts, so both transfers see the cancellation at their first
    // check.
    cancel->fire();
    EXPECT_EQ(rig.upload(rig.dir / "local/src", (rig.dir / "remote/new").string(), cancel), "Transfer cancelled");
    EXPECT_EQ(rig.download((rig.dir / "remote/file").string(), rig.dir / "local/new", cancel), "Transfer cancelled");
    // Only adir and the file written above remain; the cancelled upload created no "new".
    EXPECT_EQ(names_in(rig.dir / "remote"), (std::vector<std::string>{"adir", "file"}));
}

// Replacing a link path must not write through the link to its target.
TEST(SftpTransferFailures, UploadOntoALinkReplacesTheLinkOnly) {
    Rig rig({.args = {"-P", "posix-rename"}});
    write_file(rig.dir / "target", "target");
    fs::create_symlink(rig.dir / "target", rig.dir / "link");
    write_file(rig.dir / "src", "new");
    EXPECT_EQ(rig.upload(rig.dir / "src", (rig.dir / "link").string()), "");
    // The upload's final rename replaced the link entry itself with a regular file.
    EXPECT_FALSE(fs::is_symlink(rig.dir / "link"));
    EXPECT_EQ(read_file(rig.dir / "link"), "new");
    // The target keeps its own content.
    EXPECT_EQ(read_file(rig.dir / "target"), "target");
}

// A unix socket bound at `path`, for a listing entry of that kind.
struct BoundSocket {
    // Binding creates a socket file at `path` on disk, which is the entry the listing should
    // report. `addr` is zero-initialised and the copy stops one byte short, so `sun_path` stays
    // NUL-terminated.
    explicit BoundSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    }
    // Closing the fd does not remove the socket file; TempDir removal deletes it.
    ~BoundSocket() { ::close(fd); }
    int fd;
};

// Reading a device may never end and OPEN of a FIFO holds sftp-server (and
// every later request) until a writer comes: both directions look first
// and refuse what is not a regular file, through links too, before any
// OPEN. The connection goes on at once.
TEST(SftpTransferFailures, WhatIsNotARegularFileIsRefusedUnopened) {
    // Each special entry is tried in both directions, and after each one the connection must still
    // answer.
    Rig rig;
    const auto remote = rig.dir / "remote";
    fs::create_directories(remote);
    fs::create_directories(rig.dir / "local");
    ASSERT_EQ(::mkfifo((remote / "fifo").c_str(), 0600), 0);
    // An absolute link to a device, so it is refused only if the check follows links.
    fs::create_symlink("/dev/zero", remote / "zero");
    // A relative link, resolved inside `remote`, to the FIFO created above.
    fs::create_symlink("fifo", remote / "to-fifo");
    BoundSocket socket(remote / "sock");
    write_file(rig.dir / "local/src", "bytes");
    // A snapshot taken before any attempt; every refused upload must leave this exact list.
    const std::vector<std::string> before = names_in(remote);
    struct Case {
        std::string name;
        std::string kind;
    };
    // Each entry pairs a file name with the kind text that must appear in both refusal messages.
    const Case cases[] = {
        {"fifo", "a named pipe (FIFO)"},
        {"to-fifo", "a named pipe (FIFO)"},
        {"zero", "a character device"},
        {"sock", "a socket"},
    };
    for (const auto& c : cases) {
        const auto path = (remote / c.name).string();
        // Download refusal names the kind found at the end of any link.
        EXPECT_EQ(rig.download(path, rig.dir / "local/got"),
                  "Only regular files can be downloaded: the remote path is " + c.kind)
            << c.name;
        // No local file, staged or final, is created for a refused download.
        EXPECT_EQ(names_in(rig.dir / "local"), std::vector<std::string>{"src"}) << c.name;
        EXPECT_EQ(rig.upload(rig.dir / "local/src", path),
                  "Only a regular file can be replaced by an upload: the remote path is " + c.kind)
            << c.name;
        EXPECT_EQ(names_in(remote), before) << c.name;
        // Nothing holds the server: the next request is answered.
        EXPECT_EQ(rig.workers.run(rig.driver->list_dir(transfer::remote_text(remote.string()))).size(),
                  before.size())
            << c.name;
    }
    // The FIFO was neither replaced nor removed by the refused upload.
    EXPECT_EQ(fs::status(remote / "fifo").type(), fs::file_type::fifo);
}

// A request the server never answers may hold it for good (sftp-server
// serves in order): after one has timed out with nothing heard since,
// requests wait only a little and say the connection is stuck, until the
// server answers again.
TEST(SftpFaults, AServerHeldByAnEarlierRequestIsSaidToBeStuck) {
    SessionOptions options;
    // The stuck-connection answer comes after 1 s instead of the default, which keeps the test
    // short.
    options.stuck_wait = std::chrono::seconds(1);
    Rig rig({}, options);
    // 300 ms is short enough for the held OPEN to time out quickly.
    rig.session->set_reply_timeout(std::chrono::milliseconds(300));
    ASSERT_EQ(::mkfifo((rig.dir / "fifo").c_str(), 0600), 0);
    // sftp-server blocks inside OPEN of a FIFO until a writer appears, so no reply comes in time.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.session->open((rig.dir / "fifo").string(), open_read)); }),
              "Timed out waiting for SFTP reply");
    const auto dir = transfer::remote_text(rig.dir.path().string());
    // Both later requests get the stuck message, not a plain timeout, while the OPEN still holds
    // the server.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir(dir)); }), connection_stuck_text) << i;
    // A stuck server does not end the session.
    EXPECT_TRUE(rig.session->alive());
    // A writer lets the held OPEN finish: its late answer, then the rest, arrive.
    rig.session->set_reply_timeout(std::chrono::seconds(10));
    // The server's pending read-side open counts as a reader, so this non-blocking write open
    // succeeds; the ASSERT confirms it.
    int writer = ::open((rig.dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ::close(writer);
    // "/tmp/.." resolving to "/" shows a fresh request gets its own answer after the late OPEN
    // reply.
    EXPECT_EQ(rig.workers.run(rig.session->realpath("/tmp/..")), "/");
    // The Rig's directory holds only the FIFO, so one entry is expected.
    EXPECT_EQ(rig.workers.run(rig.driver->list_dir(dir)).size(), 1u);
}

TEST(SftpTransferFailures, RefusedRenameAsNobodyPutsTheOriginalBack) {
    // The target's folder lets nobody create the staged file, but the
    // target itself sits in a sticky folder owned by root, so nobody cannot
    // rename root's file: the backup step fails and the target stays.
    TempDir root;
    // Mode 01777: anyone may create files here, but only an owner may rename or remove them.
    fs::create_directories(root / "pub");
    ::chmod((root / "pub").c_str(), 01777);
    ::chmod(root.path().c_str(), 0755);
    write_file(root / "pub/owned-by-root", "original");
    write_file(root / "src", "new");
    ::chmod((root / "src").c_str(), 0644);
    // Denying posix-rename makes the driver replace through the backup step described above.
    Rig rig({.args = {"-P", "posix-rename"}, .as_nobody = true});
    // As nobody, the staged file can be created in pub, but root's file cannot be renamed away.
    EXPECT_EQ(rig.upload(root / "src", (root / "pub/owned-by-root").string()), "Failed to finalize uploaded file");
    EXPECT_EQ(read_file(root / "pub/owned-by-root"), "original");
    // The staged file nobody created was removed again; only root's file remains.
    EXPECT_EQ(names_in(root / "pub"), std::vector<std::string>{"owned-by-root"});
}

TEST(SftpTransferFailures, RefusedWriteOnALiveConnectionRemovesTheStagedFile) {
    // The server refuses the third WRITE (a full disk, a quota), answering it itself.
    auto writes = std::make_shared<std::atomic<int>>(0);
    PeerOptions options;
    // Byte 4 is the packet type and bytes 5..8 are the request id. `fetch_add` returns the old
    // count, so index 2 is the third WRITE. That WRITE never reaches the server.
    options.on_request = [writes](std::vector<std::uint8_t>& p) -> std::optional<std::vector<std::uint8_t>> {
        if (p[4] != fxp_write || writes->fetch_add(1) != 2) return std::nullopt;
        PacketWriter w(fxp_status);
        w.set_id(load_be32(p.data() + 5));
        // A STATUS body is the code, a message and a language tag; the tag is left empty here.
        w.u32(fx_failure).str("No space left on device").str("");
        return w.take();
    };
    // Runs once with the default server and once with posix-rename denied, so both finalize paths
    // are covered.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-P", "posix-rename"}}) {
        // The counter is shared by both runs, so it is reset before each Rig starts.
        writes->store(0);
        options.args = args;
        Rig rig(options);
        fs::create_directories(rig.dir / "remote");
        write_file(rig.dir / "src", random_bytes(2 * 1024 * 1024, 9));
        write_file(rig.dir / "remote/dst", "untouched");
        // The server's status message is passed through as the failure text.
        EXPECT_EQ(rig.upload(rig.dir / "src", (rig.dir / "remote/dst").string()), "No space left on device");
        // A refused WRITE is an ordinary reply, so the session stays usable.
        EXPECT_TRUE(rig.session->alive());
        EXPECT_EQ(names_in(rig.dir / "remote"), std::vector<std::string>{"dst"});
        EXPECT_EQ(read_file(rig.dir / "remote/dst"), "untouched");
    }
}

TEST(SftpTransferFailures, CancelMidCopyRemovesTheStagedFile) {
    Rig rig;
    // 8 MiB is large enough that the copy is still under way when the first report fires the
    // cancel.
    write_file(rig.dir / "big", random_bytes(8 * 1024 * 1024, 1));
    write_file(rig.dir / "dst", "untouched");
    // Both directions use the same pair of files, because the "remote" and local sides share one
    // filesystem here.
    for (bool up : {true, false}) {
        auto cancel = std::make_shared<Latch>();
        {
            std::lock_guard lock(rig.mutex);
            // Cleared before each direction; the records are not checked in this test.
            rig.records.clear();
        }
        // Cancelled once the staged file exists and the copy has begun.
        auto sink = [cancel](const TransferProgress&) { cancel->fire(); };
        auto message = failure_of([&] {
            if (up)
                rig.workers.run(
                    rig.driver->upload((rig.dir / "big").string(), (rig.dir / "dst").string(), cancel, "t", sink));
            else
                rig.workers.run(
                    rig.driver->download((rig.dir / "big").string(), (rig.dir / "dst").string(), cancel, "t", sink));
        });
        EXPECT_EQ(message, "Transfer cancelled") << up;
        EXPECT_EQ(read_file(rig.dir / "dst"), "untouched");
        // Only the two original files remain, so the staged file was removed after the cancel.
        EXPECT_EQ(names_in(rig.dir.path()), (std::vector<std::string>{"big", "dst"}));
    }
}

// Hands the stream on in pieces of awkward sizes: packet headers and bodies
// cut anywhere, several packets in one piece, a piece that is one packet.
class ChoppedTransport : public Transport {
public:
    // Takes ownership of the real transport. Only incoming bytes are re-cut; writes pass straight
    // through.
    explicit ChoppedTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

    // The buffer is refilled only after it has been fully used, so a piece never spans two inner
    // reads.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override {
        if (at_ == buffered_.size()) {
            auto more = co_await inner_->read();
            if (!more) co_return std::nullopt;
            buffered_ = std::move(*more);
            at_ = 0;
        }
        // The sizes cycle. For example, a 9-byte buffer comes out as pieces of 1, 3, 2 and 3
        // bytes; the last is capped at what remains.
        static constexpr std::size_t sizes[] = {1, 3, 2, 4, 5, 13, 7, 4093, 1, 65536, 9};
        auto n = std::min(sizes[next_++ % std::size(sizes)], buffered_.size() - at_);
        std::vector<std::uint8_t> piece(buffered_.begin() + static_cast<std::ptrdiff_t>(at_),
                                        buffered_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        co_return piece;
    }
    // Outgoing bytes are forwarded whole.
    asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override { return inner_->write(std::move(bytes)); }
    void shutdown() override { inner_->shutdown(); }

private:
    std::unique_ptr<Transport> inner_;
    std::vector<std::uint8_t> buffered_;
    std::size_t at_ = 0;
    std::size_t next_ = 0;
};

// A Rig is not used here, because the session must be started on the wrapped transport.
TEST(SftpSession, PacketsCutAnywhereInTheStreamAreReassembled) {
    TempDir dir;
    Workers workers;
    // No options are given, so the client end is a plain dup of the server socket, with no relay
    // thread.
    SftpServerPeer peer;
    auto transport = std::make_unique<ChoppedTransport>(socket_transport(workers.executor(), peer.take_client_fd()));
    auto session = workers.run(Session::start(std::move(transport)));
    // Even after being cut, the VERSION reply and the limits reply were parsed as whole packets.
    EXPECT_TRUE(session->extensions().limits); // VERSION and the limits reply came through whole
    // An empty executor is passed for local file work.
    auto driver = std::make_shared<SftpDriver>(nullptr, session, asio::any_io_executor{});
    // 700 KiB + 11 bytes spans several reads and ends on a partial chunk.
    auto content = random_bytes(700 * 1024 + 11, 4);
    write_file(dir / "src", content);
    auto cancel = std::make_shared<Latch>();
    transfer::ProgressSink sink = [](const TransferProgress&) {};
    workers.run(driver->download((dir / "src").string(), (dir / "down").string(), cancel, "t", sink));
    EXPECT_EQ(read_file(dir / "down"), content);
    workers.run(driver->upload((dir / "src").string(), (dir / "up").string(), cancel, "t", sink));
    EXPECT_EQ(read_file(dir / "up"), content);
    auto list = workers.run(driver->list_dir(dir.path().string()));
    // dir holds src, down and up.
    EXPECT_EQ(list.size(), 3u);
}

// ---- faults between the engine and the server --------------------------

std::vector<std::uint8_t> shortened_data(std::vector<std::uint8_t> p) {
    // DATA: len, type, id, string. Keep the first third of the data.
    if (p[4] != fxp_data) return p;
    // A DATA packet has the length at 0, the type at 4, the id at 5 and the data length at 9; the
    // bytes start at 13.
    std::uint32_t n = load_be32(p.data() + 9);
    // At least one byte is kept so that the reply is never empty. Example: n = 32768 gives keep =
    // 10922, so the packet is 13 + 10922 bytes with a length field of 10931.
    std::uint32_t keep = std::max<std::uint32_t>(1, n / 3);
    std::vector<std::uint8_t> out(p.begin(), p.begin() + 13 + keep);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(0, static_cast<std::uint32_t>(out.size() - 4));
    put(9, keep);
    return out;
}

// The engine must ask again for the bytes each short reply left out and write them at the right
// offsets.
TEST(SftpFaults, ShortReadsAreAskedForAgainAndDeliveredInOrder) {
    PeerOptions options;
    options.on_reply = [](std::vector<std::uint8_t> p) {
        std::vector<std::vector<std::uint8_t>> out;
        out.push_back(shortened_data(std::move(p)));
        return out;
    };
    Rig rig(options);
    auto content = random_bytes(1024 * 1024 + 5, 9);
    write_file(rig.dir / "src", content);
    // An empty result means the download succeeded despite every DATA being shortened.
    EXPECT_EQ(rig.download((rig.dir / "src").string(), rig.dir / "dst"), "");
    EXPECT_EQ(read_file(rig.dir / "dst"), content);
}

TEST(SftpFaults, RepliesOutOfOrderStillMatchTheirRequests) {
    // Swaps the data replies pairwise; any other reply first lets a held one go.
    auto held = std::make_shared<std::vector<std::uint8_t>>();
    PeerOptions options;
    // Trace: DATA A is held; when DATA B arrives, B goes out and then A. A STATUS arriving while A
    // is held sends A first, then the STATUS.
    options.on_reply = [held](std::vector<std::uint8_t> p) {
        std::vector<std::vector<std::uint8_t>> out;
        if (p[4] != fxp_data) {
            if (!held->empty()) out.push_back(std::exchange(*held, {}));
            out.push_back(std::move(p));
        } else if (held->empty()) {
            *held = std::move(p);
        } else {
            out.push_back(std::move(p));
            out.push_back(std::exchange(*held, {}));
        }
        return out;
    };
    // The relay's down thread is the only caller, so `held` needs no lock.
    Rig rig(options);
    auto content = random_bytes(2 * 1024 * 1024 + 3, 5);
    write_file(rig.dir / "src", content);
    EXPECT_EQ(rig.download((rig.dir / "src").string(), rig.dir / "dst"), "");
    EXPECT_EQ(read_file(rig.dir / "dst"), content);
}

TEST(SftpFaults, RepeatedNamesInAFolderAreListedAndDeletedOnce) {
    // Every folder reply names each entry twice (a single path's REALPATH is left alone).
    PeerOptions options;
    options.on_reply = [](std::vector<std::uint8_t> p) {
        // Only NAME replies with more than one entry are changed, so a REALPATH answer (count 1)
        // stays valid.
        if (p[4] == fxp_name && load_be32(p.data() + 9) > 1) {
            // Bytes from offset 13 on are all the entries; appending them names each entry a
            // second time.
            std::vector<std::uint8_t> entries(p.begin() + 13, p.end());
            p.insert(p.end(), entries.begin(), entries.end());
            // Example: a count of 3 becomes 6, and the packet length grows by the size of the
            // appended entries.
            auto twice = load_be32(p.data() + 9) * 2;
            auto length = static_cast<std::uint32_t>(p.size() - 4);
            for (int i = 0; i < 4; ++i) {
                p[9 + i] = static_cast<std::uint8_t>(twice >> (24 - 8 * i));
                p[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
            }
        }
        return std::vector<std::vector<std::uint8_t>>{std::move(p)};
    };
    Rig rig(options);
    fs::create_directories(rig.dir / "tree/sub");
    write_file(rig.dir / "tree/a.txt", "a");
    write_file(rig.dir / "tree/sub/b.txt", "b");

    std::vector<std::string> names;
    for (auto& e : rig.workers.run(rig.driver->list_dir((rig.dir / "tree").string()))) names.push_back(e.name);
    // Each name appears once even though every reply listed it twice.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt"}));
    // A recursive delete that removed each entry once still clears the whole tree.
    rig.workers.run(rig.driver->remove((rig.dir / "tree").string(), true));
    EXPECT_FALSE(fs::exists(rig.dir / "tree"));
}

// realpath("/") under a 200 ms reply limit, its reply held back from now
// on: it times out. Answers how long that took.
std::chrono::steady_clock::duration held_back_realpath(Rig& rig, std::atomic<bool>& drop) {
    // Set before the request so that its reply limit is the 200 ms one.
    rig.session->set_reply_timeout(std::chrono::milliseconds(200));
    // Set just before the request, so the reply to this realpath is the one held back.
    drop.store(true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.session->realpath("/")); }), "Timed out waiting for SFTP reply");
    // Returns the elapsed time, which the callers compare with the limit.
    return std::chrono::steady_clock::now() - started;
}

TEST(SftpFaults, UnansweredRequestTimesOutAndLateReplyIsDropped) {
    // Shared with the relay callback, which runs on the relay's down thread.
    auto drop = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::vector<std::uint8_t>>();
    auto mutex = std::make_shared<std::mutex>();
    PeerOptions options;
    options.on_reply = [drop, late, mutex](std::vector<std::uint8_t> p) {
        std::vector<std::vector<std::uint8_t>> out;
        std::lock_guard lock(*mutex);
        // `exchange` clears the flag, so only one reply is held back.
        if (drop->exchange(false)) {
            *late = std::move(p);
        } else {
            if (!late->empty()) out.push_back(std::exchange(*late, {})); // too late now
            out.push_back(std::move(p));
        }
        return out;
    };
    Rig rig(options);
    // The timeout cannot fire before the 200 ms limit.
    EXPECT_GE(held_back_realpath(rig, *drop), std::chrono::milliseconds(200));
    // The late reply arrives ahead of the next one and changes nothing.
    EXPECT_EQ(rig.workers.run(rig.session->realpath("/tmp/..")), "/");
    EXPECT_TRUE(rig.session->alive());
}

TEST(SftpFaults, NoInitAnswerFailsTheStart) {
    PeerOptions options;
    // Every reply is dropped, VERSION included, so the start waits out its init limit.
    options.on_reply = [](std::vector<std::uint8_t>) { return std::vector<std::vector<std::uint8_t>>{}; };
    SftpServerPeer peer(options);
    Workers workers;
    // With a 200 ms init limit, the start fails in a fraction of a second instead of waiting the
    // default.
    auto message = failure_of([&] { start_session(workers, peer, {.init_timeout = std::chrono::milliseconds(200)}); });
    EXPECT_EQ(message, "Timed out waiting for SFTP reply");
}

TEST(SftpFaults, AShorterReplyLimitHoldsForTheNextRequest) {
    // Started under the 10 s start limit, then given 200 ms: the next request
    // times out by the shorter limit, not once the longer one has passed.
    auto drop = std::make_shared<std::atomic<bool>>(false);
    PeerOptions options;
    options.on_reply = [drop](std::vector<std::uint8_t> p) {
        std::vector<std::vector<std::uint8_t>> out;
        // `load`, not `exchange`: once set, every later reply is dropped.
        if (!drop->load()) out.push_back(std::move(p));
        return out;
    };
    Rig rig(options);
    // Well under the 10 s start limit, so the 200 ms limit took effect for this request.
    EXPECT_LT(held_back_realpath(rig, *drop), std::chrono::seconds(5));
}

TEST(SftpFaults, AClosedSessionLetsGoOfWhatItHeldAtOnce) {
    // Under a long reply limit nothing is due for a minute; closing must not
    // leave the session's tasks holding it (and its transport) until then.
    Rig rig;
    // A 60 s limit means no timer is due during this test.
    rig.session->set_reply_timeout(std::chrono::seconds(60));
    EXPECT_EQ(rig.workers.run(rig.session->realpath("/tmp/..")), "/");
    // A weak pointer observes when the core is freed without keeping it alive.
    std::weak_ptr<SessionCore> core = rig.session->core();
    // The driver holds the session too, so it is released first.
    rig.driver.reset();
    rig.session.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polled for up to 5 s, well under the 60 s limit.
    while (!core.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(core.expired());
}

TEST(SftpFaults, StreamCutMidCopyFailsEveryPendingRequest) {
    auto writes = std::make_shared<std::atomic<int>>(0);
    PeerOptions options;
    options.cut_at_request = [writes](const std::vector<std::uint8_t>& p) {
        // `fetch_add` returns the old count, so the cut happens at the 21st WRITE, mid-copy.
        return p[4] == fxp_write && writes->fetch_add(1) == 20;
    };
    Rig rig(options);
    write_file(rig.dir / "src", random_bytes(4 * 1024 * 1024, 2));
    write_file(rig.dir / "dst", "untouched");
    // Every request still waiting fails with the closed message.
    EXPECT_EQ(rig.upload(rig.dir / "src", (rig.dir / "dst").string()), "SFTP connection closed");
    // The destination is untouched, because the cut came before the finalize step.
    EXPECT_EQ(read_file(rig.dir / "dst"), "untouched");
    EXPECT_FALSE(rig.session->alive());
    // A new request on the ended session fails at once with the same message.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.session->realpath("/")); }), "SFTP connection closed");
}

// Legal names that a listing must hand back byte for byte; made on the
// server's disk with raw bytes.
const std::vector<std::string> odd_names = {
    " lead", "  two", "trail ", "x", "x ", ".hidden", "caf\xE9", "caf\xEF\xBF\xBD", "nl\nname", "cr\rname",
    std::string(255, 'n'), "*?[]", "-rf",
};

// Each odd name must list, transfer, rename and delete exactly its own file and leave every other
// one as it was.
TEST(SftpNames, EveryListedNameReachesItsOwnFileAndNoOther) {
    Rig rig;
    auto dir = rig.dir / "names";
    fs::create_directories(dir);
    fs::create_directories(rig.dir / "local");
    auto content = [](std::size_t i) { return "content " + std::to_string(i); };
    // Turns an on-disk name into the carried-text path form that the driver accepts and returns.
    auto carried = [&](const std::string& name) { return transfer::remote_text((dir / name).string()); };
    // Checks every file's content. Passing `odd_names.size()` as `changed` matches no index, so
    // all files are checked for their original content.
    auto check_disk = [&](std::size_t changed, const std::string& changed_content) {
        for (std::size_t i = 0; i < odd_names.size(); ++i)
            EXPECT_EQ(read_file(dir / odd_names[i]), i == changed ? changed_content : content(i)) << i;
    };
    // Each file holds its index in its content, so a mix-up between names shows as wrong content.
    for (std::size_t i = 0; i < odd_names.size(); ++i) write_file(dir / odd_names[i], content(i));

    // Listed: every name once, each with a path of its own.
    auto list = rig.workers.run(rig.driver->list_dir(transfer::remote_text(dir.string())));
    std::set<std::string> paths, expected;
    for (auto& e : list) paths.insert(e.path);
    for (auto& n : odd_names) expected.insert(carried(n));
    // Same count and same path set: no name was lost, merged or repeated.
    EXPECT_EQ(list.size(), odd_names.size());
    EXPECT_EQ(paths, expected);
    for (auto& e : list) {
        // "caf\xE9" is not valid UTF-8. Its readable name matches the name of the real
        // "caf\xEF\xBF\xBD" file, yet its path must stay distinct.
        if (e.path == carried("caf\xE9")) {
            EXPECT_EQ(e.name, "caf\xEF\xBF\xBD"); // readable form
        }
    }

    for (std::size_t i = 0; i < odd_names.size(); ++i) {
        auto path = carried(odd_names[i]);
        auto local = rig.dir / "local" / std::to_string(i);
        EXPECT_EQ(rig.download(path, local), "") << i;
        EXPECT_EQ(read_file(local), content(i)) << i;

        write_file(local, "uploaded " + std::to_string(i));
        EXPECT_EQ(rig.upload(local, path), "") << i;
        // Only file i changed, so the upload reached no other name.
        check_disk(i, "uploaded " + std::to_string(i));
        // The file is restored so later steps and iterations start from the original contents.
        write_file(dir / odd_names[i], content(i));

        // The two "caf" names read back their own text even though they look alike.
        if (odd_names[i].starts_with("caf")) {
            auto doc = rig.workers.run(rig.driver->read_text(path));
            EXPECT_EQ(doc.text, content(i)) << i;
        }

        rig.workers.run(rig.driver->rename(path, carried("moved")));
        EXPECT_FALSE(fs::exists(dir / odd_names[i])) << i;
        EXPECT_EQ(read_file(dir / "moved"), content(i)) << i;
        rig.workers.run(rig.driver->rename(carried("moved"), path));
        // After renaming back, every file again holds its original content.
        check_disk(odd_names.size(), "");

        rig.workers.run(rig.driver->remove(path, false));
        EXPECT_FALSE(fs::exists(dir / odd_names[i])) << i;
        for (std::size_t j = 0; j < odd_names.size(); ++j) {
            if (j != i) {
                // Removing file i left every other file in place.
                EXPECT_EQ(read_file(dir / odd_names[j]), content(j)) << i << " removed " << j;
            }
        }
        // Rewritten so the next iteration and the tree delete find every name.
        write_file(dir / odd_names[i], content(i));
    }
    // All names are present and nothing extra, so no staged file was left.
    EXPECT_EQ(names_in(dir).size(), odd_names.size()); // no staged file left

    // A tree holding all of them, in a folder of its own and below it.
    fs::create_directories(dir / "sub" / "caf\xE9");
    // The same names are created again one level down, inside a folder whose own name is not valid
    // UTF-8.
    for (auto& n : odd_names) write_file(dir / "sub" / "caf\xE9" / n, "x");
    // The whole names folder is removed, including the nested folder with the odd name.
    rig.workers.run(rig.driver->remove(transfer::remote_text(dir.string()), true));
    EXPECT_FALSE(fs::exists(dir));
}

TEST(SftpNames, PathsThatAreNotCarriedTextAreRefusedUnsent) {
    Rig rig;
    write_file(rig.dir / "caf", "keep");
    // An escape lower-cased, cut short, or standing for a well-formed byte: none is the form a listing gives.
    for (std::string bad : {std::string("/caf\0e9", 7), std::string("/caf\0E", 6), std::string("/caf\0", 5),
                            std::string("/caf\0" "41", 7)}) {
        auto path = rig.dir.path().string() + bad;
        // All three operations refuse before sending anything.
        EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->remove(path, false)); }), "Invalid remote path");
        EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir(path)); }), "Invalid remote path");
        EXPECT_EQ(rig.upload(rig.dir / "caf", path), "Invalid remote path");
    }
    // The file at the escape-free path "caf" is untouched by any attempt.
    EXPECT_EQ(read_file(rig.dir / "caf"), "keep");
}

TEST(SftpFaults, LongPathsAreRefusedUnsentAndAnEndedSessionSaysSo) {
    // The relay drops the connection when the client opens the folder "drop-here".
    PeerOptions options;
    // Matches OPENDIR requests whose bytes contain "drop-here" anywhere, path included.
    options.cut_at_request = [](const std::vector<std::uint8_t>& p) {
        std::string body(p.begin(), p.end());
        return p[4] == fxp_opendir && body.find("drop-here") != std::string::npos;
    };
    Rig rig(options);
    auto root = rig.dir.path().string();
    fs::create_directory(rig.dir / "drop-here");
    write_file(rig.dir / "f", "f");

    // OpenSSH's server ends the whole session on a packet over 256 KiB.
    auto long_path = root + "/" + std::string(300 * 1024, 'a');
    // The message gives the actual byte count and the 16384-byte cap.
    auto too_long = "Remote path is too long: " + std::to_string(long_path.size()) + " bytes, at most 16384 are sent";
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir(long_path)); }), too_long);
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->mkdir(long_path)); }), too_long);
    EXPECT_EQ(rig.upload(rig.dir / "f", long_path), too_long);
    // The long paths were refused before sending, so the server did not end the session.
    EXPECT_TRUE(rig.session->alive());
    // root holds drop-here and f.
    EXPECT_EQ(rig.workers.run(rig.driver->list_dir(root)).size(), 2u);

    // The cut closes the stream both ways, so this listing fails with the closed message.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir((rig.dir / "drop-here").string())); }),
              "SFTP connection closed");
    EXPECT_FALSE(rig.session->alive());
    struct Case {
        std::string name;
        std::function<std::string()> op;
    } after[] = {
        {"list", [&] { return failure_of([&] { rig.workers.run(rig.driver->list_dir(root)); }); }},
        {"home", [&] { return failure_of([&] { rig.workers.run(rig.driver->home_dir()); }); }},
        {"mkdir", [&] { return failure_of([&] { rig.workers.run(rig.driver->mkdir(root + "/d")); }); }},
        {"rename", [&] { return failure_of([&] { rig.workers.run(rig.driver->rename(root + "/f", root + "/g")); }); }},
        {"remove", [&] { return failure_of([&] { rig.workers.run(rig.driver->remove(root + "/f", false)); }); }},
        {"tree", [&] { return failure_of([&] { rig.workers.run(rig.driver->remove(root + "/drop-here", true)); }); }},
        {"chmod", [&] { return failure_of([&] { rig.workers.run(rig.driver->chmod(root + "/f", 0600)); }); }},
        {"upload", [&] { return rig.upload(rig.dir / "f", root + "/up"); }},
        {"download", [&] { return rig.download(root + "/f", rig.dir / "down"); }},
    };
    // Every operation fails the same way once the session has ended, including transfers that
    // first touch local files.
    for (auto& c : after) EXPECT_EQ(c.op(), "SFTP connection closed") << c.name;
    // No failed call created anything: no d, g, up or down.
    EXPECT_EQ(names_in(rig.dir.path()), (std::vector<std::string>{"drop-here", "f"}));
}

// A NAME reply of `count` fresh entries, each named "n" + a running number.
std::vector<std::uint8_t> name_reply(std::uint32_t id, std::uint32_t count, std::uint32_t& next) {
    // Each entry is a filename, a longname and an empty attribute set, with ids taken from the
    // caller's request.
    PacketWriter w(fxp_name);
    w.set_id(id);
    w.u32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The running number keeps each name unique; the 200-character padding makes each entry a
        // little over 200 bytes.
        auto name = "n" + std::to_string(next++) + std::string(200, 'x');
        w.str(name).str(name).attrs({});
    }
    return w.take();
}

TEST(SftpFaults, FolderWithoutEndOfDirectoryFailsAtTheListingCap) {
    auto next = std::make_shared<std::uint32_t>(0);
    PeerOptions options;
    // Every READDIR is answered here with 100 more entries and never an end-of-directory status,
    // so only the cap can stop the listing.
    options.on_request = [next](std::vector<std::uint8_t>& p) -> std::optional<std::vector<std::uint8_t>> {
        if (p[4] != fxp_readdir) return std::nullopt;
        return name_reply(load_be32(p.data() + 5), 100, *next);
    };
    SessionOptions session_options;
    // The listing cap is lowered to 1 MiB so the test reaches it quickly.
    session_options.max_listing_bytes = 1024 * 1024;
    Rig rig(options, session_options);
    // The driver reports a generic read_dir failure, while the session's own read_dir below gives
    // the cap text.
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.driver->list_dir(rig.dir.path().string())); }),
              "SFTP read_dir failed");
    EXPECT_EQ(failure_of([&] { rig.workers.run(rig.session->read_dir(rig.dir.path().string())); }),
              "SFTP listing exceeds 1 MiB");
    // Stopped soon after the cap, and the session goes on.
    EXPECT_LT(*next, 2u * 1024 * 1024 / 200 * 2);
    // Hitting the cap ends one listing, not the session.
    EXPECT_TRUE(rig.session->alive());
    EXPECT_EQ(rig.workers.run(rig.session->realpath("/")), "/");
}

TEST(SftpFaults, BadRepliesFailCleanly) {
    struct Case {
        std::string name;
        std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> rewrite;
        std::string message;
        bool session_survives;
    } cases[] = {
        {"oversized packet",
         [](std::vector<std::uint8_t> p) {
             // Byte 0 is the high byte of the length, so the claimed length is at least
             // 0x7f000000.
             p[0] = 0x7f; // claims ~2 GiB
             return p;
         },
         "SFTP packet exceeds the size limit", false},
        {"wrong reply type",
         [](std::vector<std::uint8_t> p) {
             // realpath expects NAME, so an ATTRS reply is the wrong type.
             p[4] = fxp_attrs;
             return p;
         },
         "Unexpected SFTP reply", true},
        {"short attributes",
         [](std::vector<std::uint8_t> p) {
             // NAME with count 1 and a truncated entry
             std::vector<std::uint8_t> out(p.begin(), p.begin() + 9);
             // After the 9 header bytes come a count of 1 and a one-byte filename "/"; the
             // longname and attributes are missing.
             for (int b : {0, 0, 0, 1, 0, 0, 0, 1, int('/')}) out.push_back(static_cast<std::uint8_t>(b));
             std::uint32_t len = static_cast<std::uint32_t>(out.size() - 4);
             // The length field is rewritten so that only the body, not the framing, is malformed.
             for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
             return out;
         },
         "Malformed SFTP reply", true},
    };
    for (auto& c : cases) {
        // Each case has its own flag; it is set only after the Rig has started, so the start
        // replies pass untouched.
        auto armed = std::make_shared<std::atomic<bool>>(false);
        PeerOptions options;
        options.on_reply = [armed, rewrite = c.rewrite](std::vector<std::uint8_t> p) {
            std::vector<std::vector<std::uint8_t>> out;
            // `exchange` disarms the flag, so only the next reply is rewritten.
            out.push_back(armed->exchange(false) ? rewrite(std::move(p)) : std::move(p));
            return out;
        };
        Rig rig(options);
        armed->store(true);
        EXPECT_EQ(failure_of([&] { rig.workers.run(rig.session->realpath("/")); }), c.message) << c.name;
        // An oversized length ends the session; a reply of the wrong type or a truncated one fails
        // only its own request.
        EXPECT_EQ(rig.session->alive(), c.session_survives) << c.name;
        if (c.session_survives) {
            // A session that survives still answers correctly afterwards.
            EXPECT_EQ(rig.workers.run(rig.session->realpath("/")), "/") << c.name;
        }
    }
}

} // namespace
} // namespace brackwen::testing
