#pragma once

// An authenticated route: the sessions of its hops, the tunnels between them
// and the reactor thread that owns all of it. Dropping the connection closes
// the route from the last hop back and closes every descriptor it used.

#include "ssh/fd_channel_pump.hpp"
#include "ssh/handles.hpp"
#include "ssh/read_ahead.hpp"
#include "ssh/ssh_reactor.hpp"
#include "ssh/disconnect.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brackwen::ssh {

// Something holding libssh objects of the route (a channel). The route
// releases what is still held before it frees the sessions underneath.
class RouteOwned {
public:
    virtual ~RouteOwned() = default;
    virtual void release() = 0; // reactor thread
};

// Reactor-side state of one hop.
struct Hop {
    std::uint64_t number = 0;
    SessionHandle session;
    UniqueFd socket;     // the session's transport: hop 1's TCP socket, or our end of a tunnel's pair
    // What `socket` was when it was handed to libssh. libssh closes that
    // descriptor itself when its transport fails and when it frees a session
    // that was not disconnected; from then on the number may be another
    // descriptor of this process, which the route must leave alone.
    std::optional<FileIdentity> handed;
    ReadAhead read_ahead; // of `socket`, while libssh reads it
    ChannelHandle tunnel; // on the previous hop, carrying this hop's bytes
    std::unique_ptr<FdChannelPump> pump;
    ssh_counter_struct transported{}; // bytes through the socket
    ssh_counter_struct received{};    // packets and their payload
};

struct RouteState {
    std::vector<std::shared_ptr<Hop>> hops;
    std::vector<std::weak_ptr<RouteOwned>> owned;
    std::atomic<bool> alive{true};
    std::shared_ptr<DisconnectSlot> disconnect_slot;
    std::uint64_t total = 0;
};

class SshConnection {
public:
    SshConnection();
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    SshReactor& reactor() { return *reactor_; }
    // The target's session. Reactor thread only.
    ssh_session session() const;
    // False once any hop's transport has ended.
    bool alive() const;
    std::uint64_t hop_count() const { return state_->total; }

    // Reactor thread only.
    RouteState& state() { return *state_; }
    void adopt(const std::shared_ptr<RouteOwned>& owned);

private:
    std::shared_ptr<RouteState> state_;
    std::unique_ptr<SshReactor> reactor_;
};

} // namespace brackwen::ssh
