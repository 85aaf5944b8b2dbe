#pragma once

// One local TCP client carried through a direct-tcpip channel of the route's
// last hop: the channel is opened on the reactor, then the client's socket
// and the channel are joined by the fd <-> channel pump there, so relayed
// bytes never pass through a worker thread. An open given up (its limit, an
// abort) keeps its channel until the server answers, then closes and frees
// it: freed while opening, libssh would forget it and the server would hold
// the channel open.

#include "core/error.hpp"
#include "ssh/connection.hpp"
#include "ssh/handles.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brackwen::ssh {

// The server did not answer the open within its limit.
class TunnelTimeout : public Error {
public:
    using Error::Error;
};

class TunnelCore;

class TcpTunnel {
public:
    // Opens host:port from the last hop, originator 127.0.0.1:originator_port.
    // Throws TunnelTimeout after `limit`, or Error with the library's text.
    static asio::awaitable<std::unique_ptr<TcpTunnel>> open(std::shared_ptr<SshConnection> connection,
                                                            std::string host, std::uint16_t port,
                                                            std::uint16_t originator_port,
                                                            std::chrono::milliseconds limit);
    ~TcpTunnel(); // closes and frees on the reactor, if relay() never ran
    TcpTunnel(const TcpTunnel&) = delete;
    TcpTunnel& operator=(const TcpTunnel&) = delete;

    // Carries `socket` both ways, each end of input passed on as a
    // half-close, until both directions have ended or either failed. A
    // cancelled relay has socket and channel closed on the reactor.
    asio::awaitable<void> relay(UniqueFd socket);

private:
    TcpTunnel(std::shared_ptr<SshConnection> connection, std::shared_ptr<TunnelCore> core);

    std::shared_ptr<SshConnection> connection_;
    std::shared_ptr<TunnelCore> core_;
};

} // namespace brackwen::ssh
