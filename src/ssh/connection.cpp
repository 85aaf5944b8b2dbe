/*
 * Builds the reactor-side teardown for a route connection and a diagnostic description of each
 * hop's socket and libssh counters. The constructor hands the reactor two closures that share the
 * RouteState by shared_ptr. Teardown releases the adopted channel holders, closes the hops from
 * the last back to the first, and marks the route dead. The destructor drops the reactor before
 * the state.
 */
#include "ssh/connection.hpp"

#include "core/format.hpp"

#include <sys/ioctl.h>
#include <termios.h>

namespace brackwen::ssh {
namespace {

// Where each hop's bytes stand: in the kernel, read ahead, or waiting in libssh.
std::string describe_route(const RouteState& state) {
    std::string out;
    for (const auto& hop : state.hops) {
        // An unread or unsent count stays -1 for a hop whose socket is already gone.
        int fd = hop->socket.get();
        int unread = -1, unsent = -1;
        if (fd >= 0) {
            ::ioctl(fd, FIONREAD, &unread);
            ::ioctl(fd, TIOCOUTQ, &unsent);
        }
        ssh_session session = hop->session.get();
        int flags = session ? ssh_get_poll_flags(session) : 0;
        // libssh closes the socket when its transport fails; the number may name something else since.
        bool replaced = hop->handed && file_identity(fd) != hop->handed;
        out += format("hop {}: socket {}{} ({} bytes unread, {} unsent, {} read in all), {} read ahead, {} packets in "
                      "({} bytes), {} out, libssh status {}{}{}; ",
                      hop->number, fd, replaced ? " (no longer the one handed to libssh)" : "", unread, unsent,
                      hop->transported.in_bytes, hop->read_ahead.buffered(),
                      hop->received.in_packets, hop->received.in_bytes, hop->received.out_packets,
                      session ? ssh_get_status(session) : -1, (flags & SSH_READ_PENDING) ? ", reading" : "",
                      (flags & SSH_WRITE_PENDING) ? ", writing" : "");
    }
    return out;
}

// Removes the session from the event before freeing it, so the event never polls a freed session.
// The tunnel is freed last because it is a channel on the previous hop's session.
void close_hop(ssh_event event, Hop& hop) {
    if (hop.session) {
        ssh_event_remove_session(event, hop.session.get());
        hop.session.reset();
    }
    hop.read_ahead.reset();
    // If the number no longer names the descriptor handed to libssh, it is released without
    // closing, so another descriptor of this process survives.
    if (hop.handed && file_identity(hop.socket.get()) != hop.handed) (void)hop.socket.release();
    hop.socket.reset();
    hop.pump.reset();
    hop.tunnel.reset();
}

} // namespace

SshConnection::SshConnection() : state_(std::make_shared<RouteState>()), reactor_(std::make_unique<SshReactor>()) {
    // Channels first, then the hops from the last back: nothing outlives what it runs over.
    reactor_->set_teardown([state = state_, event = reactor_->event()] {
        for (auto& weak : state->owned)
            if (auto owned = weak.lock()) owned->release();
        state->owned.clear();
        // Goes in reverse so each hop's tunnel is freed while the earlier session it runs over
        // still exists.
        for (auto it = state->hops.rbegin(); it != state->hops.rend(); ++it) close_hop(event, **it);
        state->hops.clear();
        state->alive = false;
    });
    reactor_->set_describe([state = state_] { return describe_route(*state); });
}

SshConnection::~SshConnection() { reactor_.reset(); }

ssh_session SshConnection::session() const {
    // Null before any hop exists and after teardown has cleared the hops.
    return state_->hops.empty() ? nullptr : state_->hops.back()->session.get();
}

bool SshConnection::alive() const { return state_->alive.load(); }

void SshConnection::adopt(const std::shared_ptr<RouteOwned>& owned) {
    // Expired entries are pruned on each adopt, so the list does not grow with channels already
    // freed.
    std::erase_if(state_->owned, [](const auto& weak) { return weak.expired(); });
    state_->owned.push_back(owned);
}

} // namespace brackwen::ssh
