/*
 * Tests SingleInstance::acquire under a private XDG_RUNTIME_DIR. The first caller gets an owning
 * object and a directory named after the app with mode 0700. A later caller gets a bool, and its
 * argv and cwd arrive through the first caller's callback; dropping the owner lets the next caller
 * take over. It also checks that a start failing for lack of descriptors closes what it opened and
 * frees the lock, and that a symlink in place of the app directory is refused with Error.
 */
#include "core/error.hpp"
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace brackwen::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brackwen-si-XXXXXX";
        // mkdtemp fills in the template in place; the resulting path is copied into dir_.
        dir_ = ::mkdtemp(tmpl);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // The previous value is kept so TearDown can restore it, or unset the variable when there
        // was none.
        if (old) old_ = old;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::optional<std::string> old_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondStart> got;
    // Received starts are collected under the mutex and signalled through cv, because the test
    // waits for them with a timeout.
    auto first = SingleInstance::acquire("test.app", {{"prog"}, "/"}, [&](SecondStart s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
        cv.notify_all();
    });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(first));

    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "test.app").c_str(), &st), 0);
    // Only the owner may read, write or enter the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Arguments are bytes, not necessarily UTF-8, and may be empty.
    SecondStart start{{"/usr/bin/prog", "brackwen://open?profile=x", std::string("\xff\x00z", 3), ""}, "/home/u"};
    // This caller is not the primary, so its callback must never run.
    auto second = SingleInstance::acquire("test.app", start, [](SecondStart) { FAIL() << "not the primary"; });
    ASSERT_TRUE(std::holds_alternative<bool>(second));

    std::unique_lock lock(m);
    // The predicate form also covers a notification that came before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].argv, start.argv);
    EXPECT_EQ(got[0].cwd, start.cwd);
    lock.unlock();

    // Once the first instance ends, the next start becomes the primary.
    first = false;
    // Assigning false destroyed the unique_ptr held in the variant, so a fresh acquire becomes
    // primary again.
    auto third = SingleInstance::acquire("test.app", {{"prog"}, "/"}, [](SecondStart) {});
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(third));
}

TEST_F(SingleInstanceTest, AStartThatFailsHalfWayClosesWhatItOpened) {
    // Room for exactly two more descriptors: the lock and the socket open,
    // the wake-up pipe does not.
    std::vector<int> free_fds;
    // Finds the two lowest unused descriptor numbers; F_GETFD fails on a descriptor that is not
    // open.
    for (int fd = 0; free_fds.size() < 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) free_fds.push_back(fd);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    // The soft limit is set one past the second free number, so exactly those two can be opened.
    tight.rlim_cur = static_cast<rlim_t>(free_fds[1] + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool threw = false;
    try {
        SingleInstance::acquire("test.app", {{"prog"}, "/"}, [](SecondStart) {});
    } catch (const Error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(threw);
    // Both descriptors must be closed again after the failure.
    for (int fd : free_fds) EXPECT_LT(::fcntl(fd, F_GETFD), 0) << "descriptor " << fd << " left open";
    // And the lock went with them: a start now is the first again.
    auto again = SingleInstance::acquire("test.app", {{"prog"}, "/"}, [](SecondStart) {});
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(again));
}

TEST_F(SingleInstanceTest, RefusesADirectoryThatIsALink) {
    fs::create_directory(dir_ / "elsewhere");
    // The app's directory name is a symlink to another directory.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "test.app");
    EXPECT_THROW(SingleInstance::acquire("test.app", {{"prog"}, "/"}, [](SecondStart) {}), Error);
}

} // namespace
} // namespace brackwen::shell
