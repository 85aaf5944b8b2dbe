#pragma once

// libssh 0.10 reads a session's socket 4 KiB at a time, one poll and one
// receive per 4 KiB: at a few hundred MB/s those two system calls were most
// of a route thread's time. A socket handed to libssh is registered here, and
// libssh's own imports of recv, read, poll and close lead to the calls below
// (nothing else in the process is touched): a receive reads a registered
// socket up to 256 KiB at once and hands out the rest from memory, a poll
// reports such a socket readable while it holds bytes of it, and a close
// drops a socket's registration (libssh closes a socket itself when its
// transport fails). Sockets never registered pass straight through to the
// C library.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brackwen::ssh {

// Points libssh's imports at the calls below, once, then has a session over a
// socket pair read its peer's greeting, which only the read-ahead holds. Why
// that failed, if it did: libssh is then left as it was and nothing may be
// registered, since bytes libssh never asks the read-ahead for would be lost.
std::optional<std::string> read_ahead_fault();

// What libssh's imports of recv, read, poll and close lead to.
ssize_t buffered_recv(int fd, void* out, std::size_t length, int flags);
ssize_t buffered_read(int fd, void* out, std::size_t length);
int buffered_poll(pollfd* fds, nfds_t count, int timeout);
int buffered_close(int fd);

// What was read of a socket and not yet handed out.
struct ReadAheadBuffer {
    std::unique_ptr<char[]> data; // taken on first read
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t handed_out = 0;
};

// Registers a socket for read-ahead until the socket is closed through
// `buffered_close` or this is destroyed or reset; whoever else closes the
// socket resets this first. Only one thread may read a registered socket.
class ReadAhead {
public:
    ReadAhead() = default;
    // Throws the fault when libssh cannot be read through the read-ahead.
    explicit ReadAhead(int fd);
    ~ReadAhead();
    ReadAhead(ReadAhead&& other) noexcept;
    ReadAhead& operator=(ReadAhead&& other) noexcept;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Drops the registration and whatever was read ahead.
    void reset();
    // Bytes read from the socket and not yet handed out.
    std::size_t buffered() const;
    // Bytes handed out to the socket's readers since it was registered.
    std::uint64_t handed_out() const;

private:
    friend struct ReadAheadCheck;
    void take(int fd);

    int fd_ = -1;
    std::unique_ptr<ReadAheadBuffer> buffer_;
};

} // namespace brackwen::ssh
