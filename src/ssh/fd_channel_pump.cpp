#include "ssh/fd_channel_pump.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brackwen::ssh {
namespace {

int on_channel_window(ssh_session, ssh_channel, uint32_t, void*) {
    SshReactor::note_pending();
    return 0;
}
void on_channel_close(ssh_session, ssh_channel, void*) { SshReactor::note_pending(); }

} // namespace

// Another channel's libssh call may take in this channel's packets after its
// tend() ran; these tell the reactor to look again before it sleeps. Data is
// left in libssh's buffer (0 bytes taken) for downlink() to read; `len` is all
// that waits there.
int FdChannelPump::on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* pump) {
    if (!is_stderr) static_cast<FdChannelPump*>(pump)->buffered_ = len;
    SshReactor::note_pending();
    SshReactor::note_delivery(true); // the pump passes it on at once
    return 0;
}

void FdChannelPump::on_channel_eof(ssh_session, ssh_channel, void* pump) {
    static_cast<FdChannelPump*>(pump)->eof_seen_ = true;
    SshReactor::note_pending();
}

void FdChannelPump::Buffer::consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
}

char* FdChannelPump::Buffer::free_space() {
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(buffer_size);
    return bytes.get() + end;
}

void FdChannelPump::Buffer::compact() {
    if (begin == 0) return;
    std::memmove(bytes.get(), bytes.get() + begin, end - begin);
    end -= begin;
    begin = 0;
}

FdChannelPump::FdChannelPump(const SshReactor& reactor, ssh_channel channel, UniqueFd fd)
    : ready_(reactor.ready_set()), channel_(channel), fd_(std::move(fd)) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = on_channel_data;
    callbacks_.channel_eof_function = on_channel_eof;
    callbacks_.channel_close_function = on_channel_close;
    callbacks_.channel_write_wontblock_function = on_channel_window;
    ready_->watch(fd_.get(), &socket_ready_);
    if (!channel_) return;
    ssh_add_channel_callbacks(channel_, &callbacks_);
    // What came before the callbacks: the only poll the pump makes itself.
    int ready = ssh_channel_poll(channel_, 0);
    if (ready > 0) buffered_ = static_cast<std::size_t>(ready);
    if (ready == SSH_EOF) eof_seen_ = true;
}

FdChannelPump::~FdChannelPump() {
    // The channel may outlive the pump: it must not call back into it.
    if (channel_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    ready_->unwatch(fd_.get());
}

bool FdChannelPump::flush_down() {
    while (down_.size() > 0) {
        if (!socket_ready_.out) return false;
        ssize_t n = ::send(fd_.get(), down_.data(), down_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            down_.consume(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            socket_ready_.out = false; // until the set reports room
            return false;
        }
        socket_broken_ = true; // the next hop's session is gone; drop what it will never read
        down_.begin = down_.end = 0;
        return false;
    }
    return true;
}

void FdChannelPump::downlink() {
    for (;;) {
        if (!flush_down() || socket_broken_) break;
        if (channel_ended_) break;
        down_.compact();
        if (buffered_ == 0) {
            if (eof_seen_ || ssh_channel_is_closed(channel_)) channel_ended_ = true;
            break;
        }
        int n = read_counted(channel_, down_.free_space(), down_.room(), buffered_, 0);
        if (n == SSH_ERROR) {
            channel_ended_ = true;
            break;
        }
        if (n <= 0) continue;
        down_.end += static_cast<std::size_t>(n);
    }
    if (channel_ended_ && down_.size() == 0 && !socket_shut_) {
        socket_shut_ = true;
        ::shutdown(fd_.get(), SHUT_WR);
    }
}

void FdChannelPump::uplink() {
    for (;;) {
        while (up_.size() > 0 && !channel_broken_) {
            std::uint32_t window = ssh_channel_window_size(channel_);
            if (window == 0) break; // its adjustment arrives as a packet and wakes the poll
            auto len = static_cast<std::uint32_t>(std::min<std::size_t>(up_.size(), window));
            int n = ssh_channel_write(channel_, up_.data(), len);
            if (n == SSH_ERROR) {
                channel_broken_ = true;
                up_.begin = up_.end = 0;
                return;
            }
            if (n <= 0) break;
            up_.consume(static_cast<std::size_t>(n));
        }
        if (channel_broken_ || socket_ended_) break;
        // Read on while the window is shut, until the buffer is full; then
        // the socket's own buffer pushes back on the client.
        up_.compact();
        if (up_.room() == 0 || !socket_ready_.in) return;
        std::size_t room = up_.room();
        ssize_t n = ::recv(fd_.get(), up_.free_space(), room, MSG_DONTWAIT);
        if (n > 0) {
            up_.end += static_cast<std::size_t>(n);
            // A short read emptied the socket; later bytes report a new
            // edge. Not after a reported end, whose edge has passed: read
            // on to the end of input.
            if (static_cast<std::size_t>(n) < room && !socket_ready_.hangup) socket_ready_.in = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            socket_ready_.in = false;
            return;
        }
        socket_ended_ = true;
    }
    if (socket_ended_ && up_.size() == 0 && !eof_sent_ && !channel_broken_) {
        eof_sent_ = true;
        if (!ssh_channel_is_closed(channel_)) ssh_channel_send_eof(channel_);
    }
}

bool FdChannelPump::tend() {
    if (channel_ && ssh_channel_is_closed(channel_) && buffered_ == 0) channel_broken_ = true;
    downlink();
    uplink();
    bool down_done = socket_shut_ || socket_broken_;
    bool up_done = eof_sent_ || channel_broken_;
    return down_done && up_done;
}

} // namespace brackwen::ssh
