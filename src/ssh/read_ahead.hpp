#pragma once

// libssh 0.10 reads a session's socket 4 KiB at a time, one poll and one
// receive per 4 KiB: at a few hundred MB/s those two system calls were most
// of a route thread's time. A socket handed to libssh is registered here;
// this program's own `recv` then reads it up to 256 KiB at once and hands
// out the rest from memory, and its `poll` reports such a socket readable
// while it holds bytes of it, and its `close` drops a socket's registration
// (libssh closes a socket itself when its transport fails). Sockets never
// registered pass straight through to the C library.

#include <cstddef>
#include <memory>

namespace brackwen::ssh {

// What was read of a socket and not yet handed out.
struct ReadAheadBuffer {
    std::unique_ptr<char[]> data; // taken on first read
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Registers a socket for read-ahead until the socket is closed or this is
// destroyed or reset. Only one thread may read a registered socket.
class ReadAhead {
public:
    ReadAhead() = default;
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

private:
    int fd_ = -1;
    std::unique_ptr<ReadAheadBuffer> buffer_;
};

} // namespace brackwen::ssh
