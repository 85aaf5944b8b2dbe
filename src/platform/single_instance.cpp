/*
 * Keeps one running instance per user. `acquire` makes a private runtime directory and tries an
 * exclusive, non-blocking `flock` on a lock file. The winner binds a Unix socket and starts a
 * thread that reads each later start's arguments and working directory, then hands them to the
 * callback. A loser connects to that socket, forwards its own start and gets `false`. The
 * destructor wakes the thread through a pipe, joins it and unlinks the socket.
 */
#include "platform/single_instance.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"

#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brackwen::shell {

namespace {

// These caps bound what a connecting peer can make us allocate: at most 256 arguments plus the
// working directory, each up to 64 KiB.
constexpr std::uint32_t max_items = 256;
constexpr std::uint32_t max_item_bytes = 64 * 1024;
// Applied to each send and receive, so a silent peer cannot hold a side for long.
constexpr int io_timeout_ms = 3000;

Error sys_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Only a zero result from `recv_exact` counts as a complete read.
bool read_all(int fd, void* data, std::size_t len) { return recv_exact(fd, data, len, io_timeout_ms) == 0; }

bool write_item(int fd, const std::string& s) {
    // The length prefix is a 4-byte count in host byte order; both ends run on the same machine.
    auto n = static_cast<std::uint32_t>(s.size());
    return send_all(fd, &n, sizeof n, io_timeout_ms) == 0 && send_all(fd, s.data(), s.size(), io_timeout_ms) == 0;
}

bool read_item(int fd, std::string& s) {
    std::uint32_t n = 0;
    // The length is checked before `resize`, so a bad prefix cannot force a large allocation.
    if (!read_all(fd, &n, sizeof n) || n > max_item_bytes) return false;
    s.resize(n);
    return read_all(fd, s.data(), n);
}

// Framing: item count, then each argument and the working directory as
// length-prefixed bytes (arguments need not be UTF-8).
bool send_start(int fd, const SecondStart& start) {
    auto count = static_cast<std::uint32_t>(start.argv.size());
    // The sender applies the same cap that `receive_start` enforces.
    if (count > max_items || send_all(fd, &count, sizeof count, io_timeout_ms) != 0) return false;
    for (const auto& a : start.argv)
        if (!write_item(fd, a)) return false;
    return write_item(fd, start.cwd);
}

bool receive_start(int fd, SecondStart& start) {
    std::uint32_t count = 0;
    if (!read_all(fd, &count, sizeof count) || count > max_items) return false;
    start.argv.resize(count);
    for (auto& a : start.argv)
        if (!read_item(fd, a)) return false;
    return read_item(fd, start.cwd);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    // Only the peer's user id is compared.
    return cred.uid == ::getuid();
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto text = path.string();
    // `>=` leaves room for the terminating NUL copied below.
    if (text.size() >= sizeof addr.sun_path) throw Error("Single-instance socket path is too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// A directory only we can enter; refuse one that someone else owns or that is a link.
void ensure_private_dir(const std::filesystem::path& dir) {
    // `EEXIST` is tolerated here, since the checks below decide whether the existing entry is
    // acceptable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error("Cannot create " + dir.string());
    struct stat st{};
    // `lstat` does not follow links, so a symlink fails `S_ISDIR` and is refused.
    if (::lstat(dir.c_str(), &st) != 0) throw sys_error("Cannot inspect " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw Error("Refusing single-instance directory not owned by this user: " + dir.string());
    // Group or other permission bits on our own directory are removed.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw sys_error("Cannot protect " + dir.string());
}

bool forward(const std::filesystem::path& socket_path, const SecondStart& start) {
    // The running instance may still be between taking the lock and listening.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto addr = socket_address(socket_path);
    while (true) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) throw sys_error("Cannot create a socket");
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // The peer's user is checked before any argument is sent.
            if (!peer_is_us(fd.get())) throw Error("The running instance belongs to another user");
            char ack = 0;
            // Success needs the whole start sent and an ack byte of 1. Anything else throws rather
            // than retrying, because the instance may already have taken the arguments.
            if (send_start(fd.get(), start) && read_all(fd.get(), &ack, 1) && ack == 1) return true;
            throw Error("The running instance did not take the arguments");
        }
        if (std::chrono::steady_clock::now() > deadline) throw sys_error("Cannot reach the running instance");
        ::usleep(50 * 1000);
    }
}

} // namespace

std::filesystem::path SingleInstance::runtime_dir(const std::string& identifier) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute `XDG_RUNTIME_DIR` is used.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    // Without a runtime directory, a per-user directory in /tmp; its owner is checked.
    return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
}

std::variant<std::unique_ptr<SingleInstance>, bool> SingleInstance::acquire(const std::string& identifier,
                                                                           const SecondStart& start,
                                                                           Callback on_second) {
    auto dir = runtime_dir(identifier);
    ensure_private_dir(dir);
    auto lock_path = dir / "instance.lock";
    auto socket_path = dir / "instance.sock";

    // `O_NOFOLLOW` refuses a symlink placed at the lock path.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) throw sys_error("Cannot open " + lock_path.string());
    // The lock stays held for as long as `lock_fd_` lives. A busy lock means another instance
    // runs, so this start is forwarded there.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw sys_error("Cannot lock " + lock_path.string());
        forward(socket_path, start);
        return false;
    }

    // We hold the lock, so a socket file left here is from an instance that died.
    ::unlink(socket_path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) throw sys_error("Cannot create a socket");
    auto addr = socket_address(socket_path);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw sys_error("Cannot bind " + socket_path.string());
    ::chmod(socket_path.c_str(), 0600);
    // Up to 8 pending connections may queue while the thread serves one.
    if (::listen(listener.get(), 8) != 0) throw sys_error("Cannot listen on " + socket_path.string());

    return std::unique_ptr<SingleInstance>(
        new SingleInstance(std::move(lock), std::move(listener), socket_path, std::move(on_second)));
}

SingleInstance::SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path, Callback cb)
    : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)),
      callback_(std::move(cb)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        // Out of descriptors, most likely: what this start holds goes back
        // before the error is built, so whatever handles it has some to use.
        std::string failure = std::string("Cannot create a pipe: ") + std::strerror(errno);
        listen_fd_.reset();
        lock_fd_.reset();
        throw Error(failure);
    }
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // The thread starts last, after every descriptor it polls is in place.
    thread_ = std::thread([this] { accept_loop(); });
}

SingleInstance::~SingleInstance() {
    char b = 0;
    // One byte makes the pipe readable, so `poll` returns and the loop exits before `join`.
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &b, 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
}

void SingleInstance::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        // `EINTR` is retried; any other `poll` error ends the loop, and later starts then go
        // unserved.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so shutdown wins over a pending connection.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) continue;
        // One connection at a time with short time limits: only our own user
        // can connect, and a stuck peer costs at most a few seconds.
        if (!peer_is_us(conn.get())) continue;
        SecondStart start;
        // A malformed or truncated start is dropped without an ack, and its sender then throws.
        if (!receive_start(conn.get(), start)) continue;
        char ack = 1;
        // Served even when the ack is lost: the arguments are here.
        [[maybe_unused]] int sent = send_all(conn.get(), &ack, 1, io_timeout_ms);
        // The callback runs on this thread; the next connection waits until it returns.
        callback_(std::move(start));
    }
}

} // namespace brackwen::shell
