#pragma once

// Carries bytes between a local socket and an SSH channel, both ways, on the
// route's reactor: the jump-host tunnel (a socket pair toward the next hop's
// session) and port forwards. Each direction is woken by readiness of its
// own ends only: the channel's data arriving, its window opening, the socket
// turning readable or writable. End of input passes on as a half-close each
// way. Buffers are bounded; a full one stops reading its source, so the SSH
// window or the socket's buffer pushes back.

#include "ssh/handles.hpp"
#include "ssh/ssh_reactor.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstddef>
#include <memory>

namespace brackwen::ssh {

class FdChannelPump {
public:
    static constexpr std::size_t buffer_size = 256 * 1024;

    // Reactor thread only. The pump owns `fd`; the channel stays its caller's.
    FdChannelPump(const SshReactor& reactor, ssh_channel channel, UniqueFd fd);
    ~FdChannelPump(); // takes the socket out of the reactor's ready set and closes it
    FdChannelPump(const FdChannelPump&) = delete;
    FdChannelPump& operator=(const FdChannelPump&) = delete;

    // Moves what either side has ready; run after every poll. False while
    // anything may still move.
    bool tend();

    int fd() const { return fd_.get(); }

private:
    // Taken on first use and never zeroed: a stream that carries one way
    // leaves the other buffer's pages untouched, and zeroing half a MiB for
    // every forwarded connection showed in profiles of many short ones.
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t begin = 0, end = 0;
        std::size_t size() const { return end - begin; }
        std::size_t room() const { return buffer_size - end; }
        char* free_space();
        const char* data() const { return bytes.get() + begin; }
        void consume(std::size_t n);
        void compact();
    };

    void downlink(); // channel -> socket
    void uplink();   // socket -> channel
    bool flush_down();
    static int on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* pump);
    static void on_channel_eof(ssh_session, ssh_channel, void* pump);

    std::shared_ptr<ReadySet> ready_;
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
    UniqueFd fd_;
    ReadySet::Ready socket_ready_;
    Buffer down_, up_;
    std::size_t buffered_ = 0; // channel bytes waiting in libssh
    bool eof_seen_ = false;    // the channel's end came after them
    bool channel_ended_ = false; // the channel sent its end (or failed)
    bool socket_shut_ = false;   // that end passed on to the socket
    bool socket_broken_ = false; // the socket refuses writes
    bool socket_ended_ = false;  // the socket's end of input read
    bool eof_sent_ = false;      // ... and passed on to the channel
    bool channel_broken_ = false;
};

} // namespace brackwen::ssh
