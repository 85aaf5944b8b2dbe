#pragma once

// The byte stream under an SFTP session: an SSH channel or, in tests and the
// engine bench, a socket to a local sftp-server.

#include "ssh/channel.hpp"

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brackwen::transfer::sftp {

class Transport {
public:
    virtual ~Transport() = default;
    // The next bytes of the stream; nothing once it has ended.
    virtual asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() = 0;
    virtual asio::awaitable<void> write(std::vector<std::uint8_t> bytes) = 0;
    // Ends the stream both ways; runs on the session's strand.
    virtual void shutdown() = 0;
};

// The "sftp" subsystem's channel.
std::unique_ptr<Transport> channel_transport(std::shared_ptr<ssh::Channel> channel);
// A connected stream socket (one end of a socketpair); takes the descriptor.
std::unique_ptr<Transport> socket_transport(const asio::any_io_executor& ex, int fd);

} // namespace brackwen::transfer::sftp
