#pragma once

// Owning wrappers for every libssh object we free, and the route's
// descriptors. A route's objects are freed on its reactor thread, which
// owns them.

#include "core/unique_fd.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>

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

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;

struct EventFree {
    void operator()(ssh_event event) const { ssh_event_free(event); }
};
using EventHandle = std::unique_ptr<ssh_event_struct, EventFree>;

struct MessageFree {
    void operator()(ssh_message message) const { ssh_message_free(message); }
};
using MessageHandle = std::unique_ptr<ssh_message_struct, MessageFree>;

struct BindFree {
    void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};
using BindHandle = std::unique_ptr<ssh_bind_struct, BindFree>;

// The texts libssh allocates for its callers (base64 keys, hex digests).
struct TextFree {
    void operator()(char* text) const { ssh_string_free_char(text); }
};
using LibsshText = std::unique_ptr<char, TextFree>;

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
