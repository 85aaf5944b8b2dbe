#include "ssh/read_ahead.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/unique_fd.hpp"
#include "ssh/handles.hpp"
#include "ssh/library_imports.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace brackwen::ssh {
namespace {

constexpr int table_size = 1 << 16; // higher descriptors are read plainly
constexpr std::size_t capacity = 256 * 1024;
// Polls answered from memory in a row before the sockets are asked again:
// the other descriptors of the poll (a route's other sockets, its wake-up,
// the session's own writability) are never kept waiting longer.
constexpr int answers_between_polls = 16;

std::atomic<ReadAheadBuffer*> table[table_size];
std::atomic<int> registered{0};
thread_local int answered_in_a_row = 0;

// Takes `fd`'s registration off the table if it is still `only` (any one when null).
void unregister(int fd, ReadAheadBuffer* only) {
    if (only) {
        if (!table[fd].compare_exchange_strong(only, nullptr, std::memory_order_acq_rel)) return;
    } else if (!table[fd].exchange(nullptr, std::memory_order_acq_rel)) {
        return;
    }
    registered.fetch_sub(1, std::memory_order_relaxed);
}

ReadAheadBuffer* buffer_of(int fd) {
    if (fd < 0 || fd >= table_size || registered.load(std::memory_order_relaxed) == 0) return nullptr;
    return table[fd].load(std::memory_order_acquire);
}

bool holds_bytes(const pollfd& p) {
    if (!(p.events & POLLIN)) return false;
    ReadAheadBuffer* b = buffer_of(p.fd);
    return b && b->begin != b->end;
}

// How libssh's imports reach the calls of this file, and what they led to before.
struct Import {
    std::string_view name;
    void* ours;
    void* plain;
};

const Import imports[] = {
    {"recv", reinterpret_cast<void*>(&buffered_recv), reinterpret_cast<void*>(&::recv)},
    {"read", reinterpret_cast<void*>(&buffered_read), reinterpret_cast<void*>(&::read)},
    {"poll", reinterpret_cast<void*>(&buffered_poll), reinterpret_cast<void*>(&::poll)},
    {"close", reinterpret_cast<void*>(&buffered_close), reinterpret_cast<void*>(&::close)},
};

// Calls through which libssh would read, wait for or close a socket behind
// the read-ahead's back: bytes it holds would never reach libssh.
constexpr std::string_view bypasses[] = {
    "recvfrom", "recvmsg", "recvmmsg", "readv", "pread", "pread64", "preadv", "ppoll", "select", "pselect",
    "epoll_wait", "epoll_pwait", "__recv_chk", "__recvfrom_chk", "__read_chk", "__poll_chk", "__ppoll_chk",
    "close_range", "closefrom",
};

} // namespace

// Proves on a real session that libssh reads through the read-ahead.
struct ReadAheadCheck {
    static std::optional<std::string> run(const std::string& library);
};

std::optional<std::string> ReadAheadCheck::run(const std::string& library) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return format("no socket pair to try {} on: {}", library, std::strerror(errno));
    UniqueFd ours(fds[0]), peer(fds[1]);
    ReadAhead ahead;
    ahead.take(ours.get());
    if (!ahead.buffer_) return format("descriptor {} could not be registered to try {} on", ours.get(), library);
    ReadAheadBuffer& held = *ahead.buffer_;

    SessionHandle session(ssh_new());
    if (!session) return format("{} could not make a session", library);
    int quiet = SSH_LOG_NOLOG;
    bool no = false;
    socket_t fd = ours.get();
    ssh_counter_struct transported{};
    ssh_options_set(session.get(), SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session.get(), SSH_OPTIONS_USER, "check");
    ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
    ssh_set_counters(session.get(), &transported, nullptr);
    ssh_set_blocking(session.get(), 0);
    // Once libssh has found its socket writable (connected), the peer's
    // greeting is put in the read-ahead alone: libssh finds it only through
    // the read-ahead's poll and receive.
    constexpr std::string_view greeting = "SSH-2.0-ReadAheadCheck\r\n";
    int rc = ssh_connect(session.get());
    held.data = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(held.data.get(), greeting.data(), greeting.size());
    held.end = greeting.size();
    for (int i = 0; i < 8 && rc != SSH_ERROR && ahead.buffered() != 0; ++i) rc = ssh_connect(session.get());
    const std::uint64_t handed = held.handed_out, seen = transported.in_bytes;
    session.reset();
    // A freed session closes its socket: through the read-ahead, that drops the registration.
    if (table[fd].load(std::memory_order_acquire) != &held) (void)ours.release();
    if (handed == greeting.size() && seen == greeting.size()) return std::nullopt;
    return format("{} read {} bytes of its socket, {} of them through the read-ahead, which held {}", library, seen,
                  handed, greeting.size());
}

namespace {

std::optional<std::string> route_libssh_through_read_ahead() {
    auto library = LibraryImports::linked("libssh.so");
    if (!library) return std::string("the program does not link libssh as a shared library");
    const std::string& name = library->soname();
    for (auto bypass : bypasses)
        if (library->imports(bypass)) return format("{} calls {}, which the read-ahead does not serve", name, bypass);
    if (!library->imports("poll") || !library->imports("close") ||
        (!library->imports("recv") && !library->imports("read")))
        return format("{} no longer calls poll, close and recv or read", name);
    auto restore = [&] {
        for (const auto& i : imports)
            if (library->imports(i.name)) library->rebind(i.name, i.plain);
    };
    for (const auto& i : imports) {
        if (library->imports(i.name) && !library->rebind(i.name, i.ours)) {
            restore();
            return format("{}'s import of {} could not be pointed at the read-ahead", name, i.name);
        }
    }
    if (auto fault = ReadAheadCheck::run(name)) {
        restore();
        return fault;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> read_ahead_fault() {
    static std::once_flag once;
    static std::optional<std::string> fault;
    std::call_once(once, [] {
        if (auto why = route_libssh_through_read_ahead())
            fault = "libssh cannot be read through the read-ahead: " + *why;
    });
    return fault;
}

ReadAhead::ReadAhead(int fd) {
    if (auto fault = read_ahead_fault()) throw Error(*fault);
    take(fd);
}

void ReadAhead::take(int fd) {
    if (fd < 0 || fd >= table_size) return;
    auto fresh = std::make_unique<ReadAheadBuffer>();
    ReadAheadBuffer* expected = nullptr;
    // Registered twice: the first registration stays in charge.
    if (!table[fd].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return;
    registered.fetch_add(1, std::memory_order_relaxed);
    fd_ = fd;
    buffer_ = std::move(fresh);
}

ReadAhead::~ReadAhead() { reset(); }

ReadAhead::ReadAhead(ReadAhead&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ReadAhead& ReadAhead::operator=(ReadAhead&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

void ReadAhead::reset() {
    // A close has already taken it off the table, and the number may be registered anew.
    if (fd_ >= 0) unregister(fd_, buffer_.get());
    buffer_.reset();
    fd_ = -1;
}

std::size_t ReadAhead::buffered() const { return buffer_ ? buffer_->end - buffer_->begin : 0; }

std::uint64_t ReadAhead::handed_out() const { return buffer_ ? buffer_->handed_out : 0; }

ssize_t buffered_recv(int fd, void* out, std::size_t length, int flags) {
    ReadAheadBuffer* b = buffer_of(fd);
    if (!b) return ::recv(fd, out, length, flags);
    if (b->begin == b->end) {
        if ((flags & (MSG_PEEK | MSG_WAITALL)) || length >= capacity) {
            ssize_t got = ::recv(fd, out, length, flags);
            if (got > 0 && !(flags & MSG_PEEK)) b->handed_out += static_cast<std::uint64_t>(got);
            return got;
        }
        if (!b->data) b->data = std::make_unique_for_overwrite<char[]>(capacity);
        ssize_t got = ::recv(fd, b->data.get(), capacity, flags);
        if (got <= 0) return got;
        b->begin = 0;
        b->end = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(length, b->end - b->begin);
    std::memcpy(out, b->data.get() + b->begin, n);
    if (!(flags & MSG_PEEK)) {
        b->begin += n;
        b->handed_out += n;
    }
    return static_cast<ssize_t>(n);
}

// A registered descriptor is a socket: its read is a receive.
ssize_t buffered_read(int fd, void* out, std::size_t length) {
    if (!buffer_of(fd)) return ::read(fd, out, length);
    return buffered_recv(fd, out, length, 0);
}

int buffered_poll(pollfd* fds, nfds_t count, int timeout) {
    bool any = false;
    if (registered.load(std::memory_order_relaxed) != 0)
        for (nfds_t i = 0; i < count && !any; ++i) any = holds_bytes(fds[i]);
    if (!any) {
        answered_in_a_row = 0;
        return ::poll(fds, count, timeout);
    }
    if (++answered_in_a_row >= answers_between_polls) {
        answered_in_a_row = 0;
        if (::poll(fds, count, 0) < 0)
            for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    } else {
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    }
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (holds_bytes(fds[i])) fds[i].revents |= POLLIN;
        if (fds[i].revents) ++ready;
    }
    return ready;
}

// Before the number is free: whoever opens it next must not find it registered.
int buffered_close(int fd) {
    if (fd >= 0 && fd < table_size && registered.load(std::memory_order_relaxed) != 0) unregister(fd, nullptr);
    return ::close(fd);
}

} // namespace brackwen::ssh
