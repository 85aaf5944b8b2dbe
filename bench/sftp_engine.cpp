// The SFTP engine and the driver's copy loops alone: OpenSSH's sftp-server on
// a socketpair, no SSH in between. One file down and one up through
// `SftpDriver` (staged file, sync, rename as in the program), timed in this
// process with the CPU each thread used. Tells the engine's own ceiling apart
// from the SSH channel's.
//
//   bench-sftp-engine [MiB]      size to copy (default 256)

#include "copy_runs.hpp"
#include "loopback.hpp"
#include "transfer/sftp_driver.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brackwen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ThreadTimes {
    std::string name;
    long ticks = 0;
};

// Reads each thread's stat file under /proc/self/task; the name lies between the first '(' and the
// last ')', since the name itself may hold spaces or parentheses.
std::vector<ThreadTimes> thread_times() {
    std::vector<ThreadTimes> out;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream st(e.path() / "stat");
        std::string line((std::istreambuf_iterator<char>(st)), {});
        auto open = line.find('('), close = line.rfind(')');
        // Skips the ") " after the name, so the next field read is field 3.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long user = 0, sys = 0;
        // Fields 14 and 15 are user and system time in clock ticks; their sum is the thread's
        // ticks.
        for (int i = 3; i <= 15; ++i) {
            rest >> field;
            if (i == 14) user = std::stol(field);
            if (i == 15) sys = std::stol(field);
        }
        out.push_back({line.substr(open + 1, close - open - 1), user + sys});
    }
    return out;
}

// Runs sftp-server with one socket end as both its stdin and stdout; this process talks to it
// through fd.
struct Server {
    pid_t pid = -1;
    int fd = -1;
    Server() {
        int pair[2];
        // SOCK_CLOEXEC closes both original ends at exec, while the dup2 copies on 0 and 1 stay
        // open in the server.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            ::execl("/usr/lib/openssh/sftp-server", "sftp-server", nullptr);
            ::_exit(127);
        }
        ::close(pair[1]);
        // With the child's end closed here, only the server holds that end.
        fd = pair[0];
    }
    // Stops the server and reaps it so no zombie is left.
    ~Server() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    // A shift by 20 turns MiB into bytes: 256 gives 268,435,456.
    std::uint64_t bytes = mib << 20;
    test::TempDir dir;
    auto source = dir.path() / "source.bin";
    auto copy = dir.path() / "copy.bin";
    write_random(source, bytes);

    Workers workers;
    asio::thread_pool files(2);
    Server server;
    auto session = asio::co_spawn(workers.io,
                                  transfer::sftp::Session::start(
                                      transfer::sftp::socket_transport(workers.io.get_executor(), server.fd)),
                                  asio::use_future)
                       .get();
    auto driver = std::make_shared<transfer::SftpDriver>(nullptr, session, files.get_executor());
    // The latch is never set here, so no copy is cancelled.
    auto cancel = std::make_shared<Latch>();
    transfer::ProgressSink progress = [](const TransferProgress&) {};

    // Three rounds, each a download then an upload; the copy is removed first so every run writes
    // a new file.
    for (int round = 0; round < 3; ++round) {
        for (const char* direction : {"down", "up"}) {
            fs::remove(copy);
            auto before = thread_times();
            auto start = Clock::now();
            bool down = std::string(direction) == "down";
            auto op = down ? driver->download(source.string(), copy.string(), cancel, "bench", progress)
                           : driver->upload(source.string(), copy.string(), cancel, "bench", progress);
            asio::co_spawn(workers.io, std::move(op), asio::use_future).get();
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            auto after = thread_times();
            if (!same_bytes(source, copy)) throw std::runtime_error(std::string(direction) + " differs from the source");
            std::printf("%llu MiB %-4s %6.0f MB/s  CPU ms:", static_cast<unsigned long long>(mib), direction,
                        mbps(bytes, seconds));
            for (std::size_t i = 0; i < after.size(); ++i) {
                // Threads are paired by their place in the listing; a thread with no earlier entry
                // counts from zero.
                long used = after[i].ticks - (i < before.size() ? before[i].ticks : 0);
                // Multiplying by 10 turns ticks into milliseconds at 100 ticks per second; threads
                // that used nothing are left out.
                if (used > 0) std::printf(" %s %ld", after[i].name.c_str(), used * 10);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    session.reset();
    driver.reset();
    workers.join();
    fs::remove(copy);
}
