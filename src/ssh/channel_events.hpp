#pragma once

// What a channel reads, in the server's order. Apart from the channel layer
// so that sessions can name them without the SSH library.

#include <cstdint>
#include <string>
#include <vector>

namespace brackwen::ssh {

struct ChannelData {
    std::vector<std::uint8_t> bytes;
    bool extended = false; // standard error
};
struct ChannelEof {};
struct ChannelClose {};
struct ChannelExitStatus {
    std::uint32_t status = 0;
};
struct ChannelExitSignal {
    std::string name; // as the protocol names it, without "SIG"
};

} // namespace brackwen::ssh
