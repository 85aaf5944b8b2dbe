#pragma once

// Owning wrappers for the route's libssh objects and descriptors. The
// libssh ones are freed on the route's reactor thread, which owns them.

#include "core/unique_fd.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace brackwen::ssh {

struct ChannelFree {
    void operator()(ssh_channel channel) const {
        if (!ssh_channel_is_closed(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct SessionFree {
    void operator()(ssh_session session) const {
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
};
using SessionHandle = std::unique_ptr<ssh_session_struct, SessionFree>;

// Reads up to `room` of the `waiting` bytes a channel's data callback counted
// in libssh's buffer, and takes them off the count; a read that finds nothing
// drops the stale count. Never asks libssh about an empty buffer, which would
// poll every socket of the route.
inline int read_counted(ssh_channel channel, void* dest, std::size_t room, std::size_t& waiting, int is_stderr) {
    auto want = static_cast<std::uint32_t>(std::min(waiting, room));
    int n = ssh_channel_read_nonblocking(channel, dest, want, is_stderr);
    if (n <= 0) {
        waiting = 0;
        return n;
    }
    waiting -= std::min(waiting, static_cast<std::size_t>(n));
    return n;
}

} // namespace brackwen::ssh
