/*
 * Tests open_with_desktop against a shell script named xdg-open placed first in PATH. If the
 * script ends within the wait, success, a non-zero status or the killing signal is reported, the
 * last two as an Error. A script still running when the wait runs out is left alone and later
 * reaped through the GLib main loop.
 */
#include "platform/launcher.hpp"

#include "core/error.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace brackwen::platform {
namespace {

namespace fs = std::filesystem;

// A recording stand-in for xdg-open, first in PATH.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // PATH may be unset, in which case old_path_ stays empty.
        if (const char* path = std::getenv("PATH")) old_path_ = path;
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    void opener(const std::string& body) {
        auto script = dir_ / "xdg-open";
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // permissions change.
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        // owner_all gives the owner read, write and execute, so the script can be run.
        fs::permissions(script, fs::perms::owner_all);
    }

    testing::TempDir dir_;
    std::string old_path_;
};

TEST_F(LauncherTest, AnOpenerThatEndsInTimeReportsHowItEnded) {
    struct Case {
        std::string body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"exit 0", std::nullopt},
        {"exit 3", "xdg-open exited with status 3"},
        {"kill -TERM $$", "xdg-open ended by signal 15"},
    };
    // Each case rewrites the same script before the call.
    for (const auto& c : cases) {
        opener(c.body);
        std::optional<std::string> error;
        try {
            open_with_desktop("https://example.invalid/page", std::chrono::seconds(30));
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.body;
    }
}

TEST_F(LauncherTest, AnOpenerStillRunningIsLeftToRunAndReapedWhenItEnds) {
    auto gate = dir_ / "gate";
    // The script's read blocks on this FIFO until the test writes to it, keeping it alive well
    // past the 50 ms wait.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    opener("echo $$ > '" + (dir_ / "pid").string() + "'\nread line < '" + gate.string() + "'");
    open_with_desktop("https://example.invalid/page", std::chrono::milliseconds(50));

    // It waits on the gate: its pid is written before it blocks.
    std::ofstream(gate) << "go\n";
    // Opening the FIFO for writing could only finish once the script opened it to read, after its
    // echo, so the pid file is complete here.
    pid_t pid = std::stoi(testing::read_file(dir_ / "pid"));
    // Reaped by the event loop once it ends; a zombie would still take signal 0.
    while (::kill(pid, 0) == 0) g_main_context_iteration(nullptr, TRUE);
    // kill with signal 0 fails with ESRCH only once the process is gone and its zombie collected.
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace brackwen::platform
