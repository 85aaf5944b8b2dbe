// Throughput of a local forward and a SOCKS5 proxy over one terminal's
// route, against `ssh -N -L` and `ssh -N -D` to the same sshd with the same
// key, measured by one client code: 256 MiB down, 256 MiB up, and 16
// parallel 16 MiB streams down; median of 3 alternating rounds.
// BRACKWEN_FORWARD_MIB sets the single-stream size; BRACKWEN_FORWARD_CASES,
// a text such as "forward down", keeps only the cases whose names hold it.
// Beside the rates, the CPU time per GiB of our route thread and of the ssh
// client.

#include "loopback.hpp"
#include "terminal_session.hpp"
#include "session/local_forward.hpp"
#include "session/session_manager.hpp"
#include "session/socks5_proxy.hpp"
#include "session/ssh_terminal.hpp"
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

// posix_spawnp in spawn passes this environment to each ssh client.
extern char** environ;

using namespace brackwen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Fails on a closed or broken socket; bytes read before the failure stay in the buffer.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        auto got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that
        // would end the benchmark.
        auto put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// The destination: "D" + 8-byte count sends that many bytes; "U" + count
// reads that many and answers one byte.
class Destination {
public:
    // Binding to port 0 lets the kernel choose the port; getsockname reads it back into port_.
    Destination() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                // Each connection gets its own detached thread, so the 16 parallel streams are
                // served at once.
                std::thread([fd] { serve(fd); }).detach();
            }
        });
    }
    // shutdown makes the blocked accept4 fail, which ends the accept loop, so join can return.
    ~Destination() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static void serve(int fd) {
        char head[9];
        std::vector<char> buf(1 << 20);
        if (read_exact(fd, head, 9)) {
            std::uint64_t n = 0;
            // The count is copied in host byte order, as transfer writes it; both ends run in this
            // one process.
            std::memcpy(&n, head + 1, 8);
            if (head[0] == 'D') {
                while (n > 0) {
                    auto chunk = std::min<std::uint64_t>(n, buf.size());
                    // Downloads send the contents of the zero-filled buffer in chunks of up to 1
                    // MiB.
                    if (!write_all(fd, buf.data(), chunk)) break;
                    n -= chunk;
                }
            } else {
                while (n > 0) {
                    auto got = ::recv(fd, buf.data(), std::min<std::uint64_t>(n, buf.size()), 0);
                    if (got <= 0) break;
                    n -= static_cast<std::uint64_t>(got);
                }
                // The one-byte answer tells the client that every uploaded byte has arrived.
                write_all(fd, "k", 1);
            }
        }
        ::close(fd);
    }
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One client code for both: through `port`, as a SOCKS5 client when
// `socks_target` is set. Seconds for the transfer, or a negative value.
double transfer(std::uint16_t port, std::optional<std::uint16_t> socks_target, char mode, std::uint64_t bytes) {
    int fd = testing::connect_loopback(port);
    if (fd < 0) return -1;
    if (socks_target) {
        // The fixed bytes are followed by the target port, high byte first; a 12-byte reply whose
        // fourth byte is not zero counts as a failure.
        std::string hello("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        hello += static_cast<char>(*socks_target >> 8);
        hello += static_cast<char>(*socks_target & 0xff);
        char answer[12];
        if (!write_all(fd, hello.data(), hello.size()) || !read_exact(fd, answer, 12) || answer[3] != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Timing starts after the proxy handshake, so only the data transfer is measured.
    auto start = Clock::now();
    // The count bytes that follow are filled by the memcpy below.
    char head[9] = {mode};
    std::memcpy(head + 1, &bytes, 8);
    bool ok = write_all(fd, head, 9);
    std::vector<char> buf(1 << 20);
    if (mode == 'D') {
        std::uint64_t left = bytes;
        while (ok && left > 0) {
            auto got = ::recv(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), 0);
            if (got <= 0) ok = false;
            else left -= static_cast<std::uint64_t>(got);
        }
    } else {
        std::uint64_t left = bytes;
        while (ok && left > 0) {
            auto chunk = std::min<std::uint64_t>(left, buf.size());
            ok = write_all(fd, buf.data(), chunk);
            left -= chunk;
        }
        char k;
        // Waiting for the destination's answer keeps the upload from being timed only up to the
        // point where the data sits in local socket buffers.
        ok = ok && read_exact(fd, &k, 1);
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return ok ? s : -1;
}

// MB/s of one case: a single stream, or 16 parallel ones.
double rate(std::uint16_t port, std::optional<std::uint16_t> socks, char mode, std::uint64_t bytes, int streams) {
    // The clock covers all streams together: 16 streams of 16 MiB (268,435,456 bytes) in 2 s give
    // about 134.2 MB/s.
    auto start = Clock::now();
    std::vector<std::future<double>> all;
    for (int i = 0; i < streams; ++i)
        all.push_back(std::async(std::launch::async, [=] { return transfer(port, socks, mode, bytes); }));
    for (auto& f : all)
        if (f.get() < 0) return 0;
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * streams / s / 1e6;
}

bool wait_for_port(std::uint16_t port) {
    // Polls every 20 ms for up to 20 s; the first connect that succeeds shows that ssh has bound
    // its listening port.
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        int fd = testing::connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child is not waited for here; main ends it with SIGTERM and reaps it.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Time on a core, from the scheduler's own count: all threads of this
// process with the given name, or one process.
std::uint64_t schedstat_ns(const std::filesystem::path& task) {
    // The first field of schedstat is nanoseconds spent on a CPU; a file that cannot be read
    // leaves 0.
    std::ifstream in(task / "schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

std::uint64_t threads_cpu_ns(const std::string& name) {
    std::uint64_t sum = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        // Only threads whose name exactly matches are counted; main uses this for the "ssh-route"
        // threads.
        if (comm == name) sum += schedstat_ns(task.path());
    }
    return sum;
}

std::uint64_t process_cpu_ns(pid_t pid) { return schedstat_ns("/proc/" + std::to_string(pid)); }

// CPU time of every sshd process by pid: the one serving the round's client
// does the work.
std::map<std::string, std::uint64_t> sshd_cpu_ns() {
    std::map<std::string, std::uint64_t> by_pid;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only the numeric entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm == "sshd") by_pid[name] = schedstat_ns(entry.path());
    }
    return by_pid;
}

// What the sshd processes spent since `before`; one that ended meanwhile counts nothing.
std::uint64_t sshd_cpu_since(const std::map<std::string, std::uint64_t>& before) {
    std::uint64_t sum = 0;
    for (const auto& [pid, ns] : sshd_cpu_ns()) {
        auto old = before.find(pid);
        // A pid missing from the earlier snapshot is counted from zero, so an sshd started during
        // the round counts in full.
        std::uint64_t start = old == before.end() ? 0 : old->second;
        // A count lower than the snapshot, as with a reused pid, adds nothing.
        if (ns > start) sum += ns - start;
    }
    return sum;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the element at size/2, the upper of the two middle values when the count is even; with
    // 3 rounds that is the middle one.
    return v[v.size() / 2];
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // rows show as they are measured
    const char* mib_text = std::getenv("BRACKWEN_FORWARD_MIB");
    // The value is in MiB: the default 256 becomes 268,435,456 bytes.
    std::uint64_t big = (mib_text ? std::stoull(mib_text) : 256) << 20;
    std::uint64_t small = 16ull << 20;

    Destination dest;
    KeyLoginTerminal terminal;
    auto& dir = terminal.dir;
    auto& key = terminal.key;
    auto& server = terminal.server;
    auto& io = terminal.workers.io;
    auto& connection = terminal.connection;
    auto& sessions = terminal.sessions;
    const auto& id = terminal.id;
    std::promise<std::string> cipher;
    // The cipher is read on the reactor's thread and passed back through the promise; get blocks
    // until that post has run.
    connection->reactor().post([&] {
        const char* c = ssh_get_cipher_out(connection->session());
        cipher.set_value(c ? c : "?");
    });
    auto our_cipher = cipher.get_future().get();
    // Only the cipher was needed from this handle.
    connection.reset();

    auto tools = std::make_shared<SessionToolsState>();
    // Port 0 lets each listener pick its own port, which is read later from local_port.
    auto forward = session::start_local_forward(io.get_executor(), tools, *sessions, id, 0, "127.0.0.1", dest.port());
    auto proxy = session::start_socks5_proxy(io.get_executor(), tools, *sessions, id, 0);

    auto config = dir.path() / "ssh_config";
    // OpenSSH is forced onto our cipher, and ExitOnForwardFailure makes it exit if a forward
    // cannot be set up, so wait_for_port fails instead of timing a client that has no listener.
    write_client_config(config, dir.path() / "known_hosts", key,
                        "Ciphers " + our_cipher + "\nExitOnForwardFailure yes\n");
    auto l_port = test::free_port();
    auto d_port = test::free_port();
    pid_t ssh_l = spawn({"ssh", "-F", config.string(), "-N", "-L",
                         std::to_string(l_port) + ":127.0.0.1:" + std::to_string(dest.port()), "-p",
                         std::to_string(server.port()), "127.0.0.1"});
    pid_t ssh_d = spawn({"ssh", "-F", config.string(), "-N", "-D", "127.0.0.1:" + std::to_string(d_port), "-p",
                         std::to_string(server.port()), "127.0.0.1"});
    if (ssh_l < 0 || ssh_d < 0 || !wait_for_port(l_port) || !wait_for_port(d_port)) {
        std::fprintf(stderr, "OpenSSH forwards did not start\n");
        return 1;
    }

    struct Case {
        const char* name;
        char mode;
        std::uint64_t bytes;
        int streams;
        bool socks;
    };
    std::vector<Case> cases = {
        {"forward down", 'D', big, 1, false},     {"forward up", 'U', big, 1, false},
        {"forward 16x16 MiB", 'D', small, 16, false}, {"proxy down", 'D', big, 1, true},
        {"proxy up", 'U', big, 1, true},          {"proxy 16x16 MiB", 'D', small, 16, true},
    };
    std::printf("cipher: ours %s, OpenSSH %s (forced the same)\n", our_cipher.c_str(), our_cipher.c_str());
    // Both clients share one sshd, which is the busier end: rates swing together
    // with it from run to run. The clients' own CPU per GiB does not.
    std::printf("%-20s %10s %10s %7s %18s %18s\n", "case", "ours MB/s", "ssh MB/s", "ratio", "CPU s/GiB ours ssh",
                "sshd for ours ssh");
    const char* only = std::getenv("BRACKWEN_FORWARD_CASES");
    for (const auto& c : cases) {
        if (only && !std::strstr(c.name, only)) continue;
        std::vector<double> ours, theirs;
        std::uint64_t our_ns = 0, their_ns = 0, sshd_ours_ns = 0, sshd_theirs_ns = 0;
        // Only the ssh client that serves this case has its CPU counted.
        pid_t their_pid = c.socks ? ssh_d : ssh_l;
        for (int round = 0; round < 3; ++round) {
            std::optional<std::uint16_t> target;
            if (c.socks) target = dest.port();
            // Our CPU is the sum over the route threads, measured just around our transfers, so
            // the client code running in this process is left out.
            auto before = threads_cpu_ns("ssh-route");
            auto sshd_before = sshd_cpu_ns();
            ours.push_back(rate(c.socks ? proxy.local_port : forward.local_port, target, c.mode, c.bytes, c.streams));
            our_ns += threads_cpu_ns("ssh-route") - before;
            sshd_ours_ns += sshd_cpu_since(sshd_before);
            before = process_cpu_ns(their_pid);
            sshd_before = sshd_cpu_ns();
            theirs.push_back(rate(c.socks ? d_port : l_port, target, c.mode, c.bytes, c.streams));
            their_ns += process_cpu_ns(their_pid) - before;
            sshd_theirs_ns += sshd_cpu_since(sshd_before);
        }
        double a = median(ours), b = median(theirs);
        // The CPU covers all 3 rounds: 3 × 256 MiB × 1 stream is 0.75 GiB, and 3 × 16 MiB × 16
        // streams is also 0.75 GiB.
        double gib = 3.0 * static_cast<double>(c.bytes) * c.streams / (1ull << 30);
        // If ssh's rate is 0, the ratio is printed as 0 rather than dividing by zero.
        std::printf("%-20s %10.1f %10.1f %7.2f %9.2f %8.2f %9.2f %8.2f\n", c.name, a, b, b > 0 ? a / b : 0.0,
                    our_ns / 1e9 / gib, their_ns / 1e9 / gib, sshd_ours_ns / 1e9 / gib, sshd_theirs_ns / 1e9 / gib);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is in KiB and covers every thread here, including the route and the
    // benchmark client.
    std::printf("peak RSS of this process (ours and the client): %ld KiB\n", usage.ru_maxrss);

    ::kill(ssh_l, SIGTERM);
    ::kill(ssh_d, SIGTERM);
    ::waitpid(ssh_l, nullptr, 0);
    ::waitpid(ssh_d, nullptr, 0);
    // The session is taken out of the manager first, and then told to close.
    if (auto removed = sessions->remove(id)) removed->close.send(Unit{});
    // Waits up to 5 s for the forwards tied to this session to go away before the shared state is
    // released.
    for (auto until = Clock::now() + 5s; Clock::now() < until && !session::list_local_forwards(*tools, id).empty();)
        std::this_thread::sleep_for(10ms);
    sessions.reset();
    tools.reset();
    // Route threads can only be joined once the last holders above have been released; io stops
    // after that.
    ssh::SshReactor::join_all(10s);
    io.stop();
    return 0;
}
