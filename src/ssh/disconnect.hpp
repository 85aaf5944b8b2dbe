#pragma once

// Why a route's transport ended: recorded once by the route's watcher, read
// by whoever reports the end (a terminal's final status).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ssh {

struct DisconnectReason {
    std::string message;
    bool transient = false;
    friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;
};

inline constexpr std::string_view transport_interrupted_text = "SSH transport was interrupted";

class DisconnectSlot {
public:
    // Keeps the first reason; a later one is dropped.
    void record(DisconnectReason reason);
    // A copy of the recorded reason; nothing when empty or poisoned.
    std::optional<DisconnectReason> clone() const;
    void mark_poisoned();

private:
    mutable std::mutex mutex_;
    std::optional<DisconnectReason> reason_;
    bool poisoned_ = false;
};

// The given reason, or transport_interrupted_text, transient.
DisconnectReason disconnect_reason_or_default(std::optional<DisconnectReason> reason);

// The message and transient flag for hop `hop` of `total` whose transport
// ended with the libssh error text `error` ("Received SSH_MSG_DISCONNECT:
// %d:%s" for a server disconnect).
DisconnectReason disconnect_reason_text(std::uint64_t hop, std::uint64_t total, std::string_view error,
                                        bool keepalive_timeout);

} // namespace brackwen::ssh
