#include "ssh/read_ahead.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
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

using RecvFunction = ssize_t (*)(int, void*, std::size_t, int);
using PollFunction = int (*)(pollfd*, nfds_t, int);
using CloseFunction = int (*)(int);

// The definitions this program's own `recv` and `poll` stand in front of
// (the C library's, or a sanitizer's that passes on to it).
RecvFunction next_recv() {
    static auto f = reinterpret_cast<RecvFunction>(::dlsym(RTLD_NEXT, "recv"));
    return f;
}

PollFunction next_poll() {
    static auto f = reinterpret_cast<PollFunction>(::dlsym(RTLD_NEXT, "poll"));
    return f;
}

CloseFunction next_close() {
    static auto f = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
    return f;
}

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

} // namespace

ReadAhead::ReadAhead(int fd) {
    if (fd < 0 || fd >= table_size) return;
    // Resolved before the first registration, so a reader never waits on it.
    next_recv();
    next_poll();
    next_close();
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

} // namespace brackwen::ssh

extern "C" ssize_t recv(int fd, void* out, std::size_t length, int flags) {
    using namespace brackwen::ssh;
    ReadAheadBuffer* b = buffer_of(fd);
    if (!b) return next_recv()(fd, out, length, flags);
    if (b->begin == b->end) {
        if ((flags & (MSG_PEEK | MSG_WAITALL)) || length >= capacity) return next_recv()(fd, out, length, flags);
        if (!b->data) b->data = std::make_unique_for_overwrite<char[]>(capacity);
        ssize_t got = next_recv()(fd, b->data.get(), capacity, flags);
        if (got <= 0) return got;
        b->begin = 0;
        b->end = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(length, b->end - b->begin);
    std::memcpy(out, b->data.get() + b->begin, n);
    if (!(flags & MSG_PEEK)) b->begin += n;
    return static_cast<ssize_t>(n);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    using namespace brackwen::ssh;
    bool any = false;
    if (registered.load(std::memory_order_relaxed) != 0)
        for (nfds_t i = 0; i < count && !any; ++i) any = holds_bytes(fds[i]);
    if (!any) {
        answered_in_a_row = 0;
        return next_poll()(fds, count, timeout);
    }
    if (++answered_in_a_row >= answers_between_polls) {
        answered_in_a_row = 0;
        if (next_poll()(fds, count, 0) < 0)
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
extern "C" int close(int fd) {
    using namespace brackwen::ssh;
    if (fd >= 0 && fd < table_size && registered.load(std::memory_order_relaxed) != 0) unregister(fd, nullptr);
    return next_close()(fd);
}
