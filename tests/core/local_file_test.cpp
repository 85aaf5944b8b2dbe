#include "core/local_file.hpp"
#include "support/failure.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t current_umask() {
    mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

// Every kind of path the read meets, under each way of looking at it. A FIFO
// without a writer must neither hold the open nor the read.
TEST(CappedRead, WhatEachWayOfLookingReads) {
    TempDir dir;
    write_file(dir / "small", "hello");
    write_file(dir / "at_cap", std::string(8, 'c'));
    write_file(dir / "over_cap", std::string(9, 'o'));
    write_file(dir / "empty", "");
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const CappedRead plain{.cap = 8};
    const CappedRead looking{.cap = 8, .look_first = true};
    const CappedRead following{.cap = 8, .follow_links = true};
    const CappedRead anything{.cap = 8, .follow_links = true, .regular_only = false};
    const CappedRead measured{.cap = 8, .follow_links = true, .measured_only = true};
    struct Case {
        std::string name;
        const CappedRead& how;
        ReadStop stop;
        std::string bytes; // for done
        int error = 0;
        mode_t type = 0;
    } cases[] = {
        {"small", plain, ReadStop::done, "hello"},
        {"small", looking, ReadStop::done, "hello"},
        {"small", measured, ReadStop::done, "hello"},
        {"at_cap", plain, ReadStop::done, "cccccccc"},
        {"at_cap", measured, ReadStop::done, "cccccccc"},
        {"empty", plain, ReadStop::done, ""},
        {"empty", measured, ReadStop::done, ""},
        {"over_cap", plain, ReadStop::too_large, "", 0, S_IFREG},
        {"over_cap", looking, ReadStop::too_large, "", 0, S_IFREG},
        {"over_cap", anything, ReadStop::too_large, "", 0, S_IFREG},
        {"over_cap", measured, ReadStop::too_large, "", 0, S_IFREG},
        {"link", plain, ReadStop::open, "", ELOOP},
        {"link", looking, ReadStop::not_regular, "", 0, S_IFLNK},
        {"link", following, ReadStop::done, "hello"},
        {"folder", plain, ReadStop::not_regular, "", 0, S_IFDIR},
        {"folder", looking, ReadStop::not_regular, "", 0, S_IFDIR},
        {"folder", following, ReadStop::not_regular, "", 0, S_IFDIR},
        {"fifo", plain, ReadStop::not_regular, "", 0, S_IFIFO},
        {"fifo", looking, ReadStop::not_regular, "", 0, S_IFIFO},
        {"fifo", anything, ReadStop::done, ""}, // no writer: at its end at once
        {"missing", plain, ReadStop::open, "", ENOENT},
        {"missing", looking, ReadStop::look, "", ENOENT},
    };
    for (const auto& c : cases) {
        std::string out = "left over";
        auto r = read_capped(dir / c.name, out, c.how);
        EXPECT_EQ(r.stop, c.stop) << c.name;
        EXPECT_EQ(static_cast<bool>(r), c.stop == ReadStop::done) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (c.type) {
            EXPECT_EQ(r.type, c.type) << c.name;
        }
        if (c.stop == ReadStop::done) {
            EXPECT_EQ(out, c.bytes) << c.name;
        }
    }
}

// What has no size to go by is read only to the cap, never to its end; a
// regular file larger than its first look is read whole up to the cap.
TEST(CappedRead, TheCapHoldsWhereNoSizeWarns) {
    std::string out;
    auto zero = read_capped("/dev/zero", out, {.cap = 100000, .follow_links = true, .regular_only = false});
    EXPECT_EQ(zero.stop, ReadStop::read_past_cap);
    EXPECT_EQ(out.size(), 100001u);
    EXPECT_EQ(zero.type, static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(read_capped("/dev/zero", out, {.cap = 10, .follow_links = true}).stop, ReadStop::not_regular);

    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Held open both ways here, so the FIFO has a writer that never ends it.
    int held = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(held, 0);
    UniqueFd fifo(held);
    const std::string sent(3000, 'f');
    ASSERT_EQ(write_all(fifo.get(), sent.data(), sent.size()), 0);
    auto over = read_capped(dir / "fifo", out, {.cap = 2000, .regular_only = false});
    EXPECT_EQ(over.stop, ReadStop::read_past_cap);
    EXPECT_EQ(out.size(), 2001u);
    // The rest, then a writer with nothing more to say: the read stops, it does not wait.
    auto waiting = read_capped(dir / "fifo", out, {.cap = 2000, .regular_only = false});
    EXPECT_EQ(waiting.stop, ReadStop::read);
    EXPECT_EQ(waiting.error, EAGAIN);

    // Larger than the first buffer a small file gets, read whole.
    const std::string big = testing::random_bytes(300000, 7);
    write_file(dir / "big", big);
    ASSERT_TRUE(read_capped(dir / "big", out, {.cap = big.size()}));
    EXPECT_EQ(out, big);
}

TEST(CreateExclusive, OnlyWhereNothingIs) {
    TempDir dir;
    auto fd = create_exclusive(dir / "new", 0640);
    ASSERT_TRUE(fd);
    EXPECT_EQ(write_all(fd.get(), "abc", 3), 0);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.close(), EBADF);
    EXPECT_EQ(read_file(dir / "new"), "abc");
    EXPECT_EQ(mode_of(dir / "new"), 0640 & ~current_umask());

    // A file already there, or a link planted at the name (dangling or not),
    // is neither opened nor followed.
    write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "to_victim");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"victim", "to_victim", "dangling"}) {
        errno = 0;
        EXPECT_FALSE(create_exclusive(dir / name, 0600)) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(StagedFile, ReplacesWholeOrNotAtAll) {
    TempDir dir;
    write_file(dir / "doc.json", "old");
    write_staged_file((dir / "doc.json").string(), "new text", 0600);
    EXPECT_EQ(read_file(dir / "doc.json"), "new text");
    EXPECT_EQ(mode_of(dir / "doc.json"), 0600 & ~current_umask());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});

    // A folder at the target: the rename fails, the folder stays, nothing staged is left.
    fs::create_directory(dir / "taken");
    write_file(dir / "taken" / "inside", "x");
    EXPECT_EQ(testing::failure([&] { write_staged_file((dir / "taken").string(), "y", 0644); }), "Is a directory");
    EXPECT_EQ(read_file(dir / "taken" / "inside"), "x");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.json", "taken"}));
    // No folder to stage in: the target's own folder is the only place used.
    EXPECT_EQ(testing::failure([&] { write_staged_file((dir / "none" / "f").string(), "y", 0644); }),
              "No such file or directory");
}

TEST(StagedFile, AHiddenSiblingRemovedUnlessPlaced) {
    TempDir dir;
    write_file(dir / "setup.exe", "older");
    fs::path staged_at;
    {
        StagedFile staged;
        ASSERT_EQ(staged.open(dir / "setup.exe", 0644), 0);
        staged_at = staged.path();
        EXPECT_EQ(staged_at.parent_path(), dir.path());
        auto name = staged_at.filename().string();
        EXPECT_TRUE(name.starts_with(".tarnfield-") && name.ends_with(".tmp")) << name;
        EXPECT_EQ(staged.append("newer"), 0);
        EXPECT_EQ(staged.sync(), 0);
        EXPECT_EQ(staged.close(), 0);
        // Never over a file that is there.
        EXPECT_EQ(staged.put_in_place_new(dir / "setup.exe"), EEXIST);
        EXPECT_EQ(read_file(dir / "setup.exe"), "older");
        EXPECT_TRUE(fs::exists(staged_at));

        StagedFile moved = std::move(staged);
        EXPECT_TRUE(staged.path().empty());
        EXPECT_EQ(moved.put_in_place_new(dir / "setup (1).exe"), 0);
        EXPECT_TRUE(moved.path().empty());
    }
    EXPECT_EQ(read_file(dir / "setup (1).exe"), "newer");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"setup (1).exe", "setup.exe"}));

    {
        StagedFile dropped;
        ASSERT_EQ(dropped.open(dir / "setup.exe", 0644), 0);
        staged_at = dropped.path();
        EXPECT_EQ(dropped.append("half"), 0);
        EXPECT_TRUE(fs::exists(staged_at));
    }
    EXPECT_FALSE(fs::exists(staged_at));
    StagedFile nowhere;
    EXPECT_EQ(nowhere.open(dir / "none" / "f", 0644), ENOENT);
    EXPECT_TRUE(nowhere.path().empty());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"setup (1).exe", "setup.exe"}));
}

// A write goes on after a partial write; a socket's peer that has gone is an
// EPIPE, not a signal that ends the program; a full socket ends a waiting send.
TEST(WriteAll, WholeOrTheErrno) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const std::string bytes = testing::random_bytes(4 << 20, 3);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < bytes.size()) {
            auto n = read_some(theirs.get(), buf, sizeof buf);
            if (n == 0) break;
            got.append(buf, n);
        }
    });
    EXPECT_EQ(write_all(ours.get(), bytes.data(), bytes.size()), 0);
    reader.join();
    EXPECT_EQ(got, bytes);

    // Filled to the brim without waiting, then a send that may wait only so long.
    while (::send(ours.get(), bytes.data(), 65536, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    EXPECT_EQ(send_all(ours.get(), "x", 1, 50), ETIMEDOUT);
    theirs.reset();
    EXPECT_EQ(send_all(ours.get(), "x", 1), EPIPE);
    EXPECT_EQ(testing::failure([&] {
                  char c;
                  read_some(-1, &c, 1);
              }),
              "Bad file descriptor (os error 9)");
}

TEST(RecvExact, WholeThoughItComesInPiecesOrTheReasonItStopped) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const std::string bytes = testing::random_bytes(1 << 20, 5);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 4093)
            ASSERT_EQ(send_all(theirs.get(), bytes.data() + at, std::min<std::size_t>(4093, bytes.size() - at)), 0);
        ASSERT_EQ(send_all(theirs.get(), "ab", 2), 0);
    });
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(recv_exact(ours.get(), got.data(), got.size()), 0);
    writer.join();
    EXPECT_EQ(got, bytes);

    char three[3];
    EXPECT_EQ(recv_exact(ours.get(), three, 3, 50), ETIMEDOUT); // two came, and then nothing
    theirs.reset();
    EXPECT_EQ(recv_exact(ours.get(), three, 1), ended_early);
    EXPECT_EQ(recv_exact(-1, three, 1), EBADF);
}

} // namespace
} // namespace brackwen
