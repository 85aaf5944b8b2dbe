/*
 * Records the first reason a route's transport ended, behind a mutex. Poisoning stops further
 * records and hides any reason already kept. The text function turns libssh's error text into a
 * per-hop message and a transient flag.
 */
#include "ssh/disconnect.hpp"

#include "core/format.hpp"
#include "core/text.hpp"

namespace brackwen::ssh {

void DisconnectSlot::record(DisconnectReason reason) {
    std::lock_guard lock(mutex_);
    if (poisoned_ || reason_) return;
    reason_ = std::move(reason);
}

std::optional<DisconnectReason> DisconnectSlot::clone() const {
    std::lock_guard lock(mutex_);
    // A poisoned slot hides even a reason recorded before poisoning.
    if (poisoned_) return std::nullopt;
    return reason_;
}

void DisconnectSlot::mark_poisoned() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

DisconnectReason disconnect_reason_or_default(std::optional<DisconnectReason> reason) {
    if (reason) return std::move(*reason);
    return {std::string(transport_interrupted_text), true};
}

DisconnectReason disconnect_reason_text(std::uint64_t hop, std::uint64_t total, std::string_view error,
                                        bool keepalive_timeout) {
    // Indexed by disconnect code; index 0 is never used because only codes 1 to 15 are looked up.
    static constexpr std::string_view names[] = {"",
                                                 "HostNotAllowedToConnect",
                                                 "ProtocolError",
                                                 "KeyExchangeFailed",
                                                 "Reserved",
                                                 "MACError",
                                                 "CompressionError",
                                                 "ServiceNotAvailable",
                                                 "ProtocolVersionNotSupported",
                                                 "HostKeyNotVerifiable",
                                                 "ConnectionLost",
                                                 "ByApplication",
                                                 "TooManyConnections",
                                                 "AuthCancelledByUser",
                                                 "NoMoreAuthMethodsAvailable",
                                                 "IllegalUserName"};
    std::string reason;
    bool transient = true;
    constexpr std::string_view marker = "Received SSH_MSG_DISCONNECT: ";
    auto at = error.find(marker);
    // A keepalive timeout wins even if the text also carries a server disconnect.
    if (keepalive_timeout) {
        reason = "SSH keepalive timed out waiting for the server";
    } else if (at != std::string_view::npos) {
        auto rest = error.substr(at + marker.size());
        auto colon = rest.find(':');
        int code = 0;
        // Collects only the digits before the first colon. For "11:bye" the code is 11 and the
        // description is "bye", giving "Server disconnected (ByApplication): bye".
        for (char c : rest.substr(0, colon))
            if (c >= '0' && c <= '9') code = code * 10 + (c - '0');
        std::string description = colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1));
        auto clean = sanitize_error_text(description, 160);
        // Code 0 (no digits) or anything above 15 becomes Unknown(code).
        std::string name = code >= 1 && code <= 15 ? std::string(names[code]) : format("Unknown({})", code);
        // A description that is blank after sanitizing gives the name alone.
        reason = trim_unicode(clean).empty() ? format("Server disconnected ({})", name)
                                 : format("Server disconnected ({}): {}", name, clean);
        // Only ServiceNotAvailable, ConnectionLost and ByApplication count as transient.
        transient = code == 7 || code == 10 || code == 11;
    } else {
        reason = std::string(transport_interrupted_text);
    }
    // For example "SSH hop 2/3: SSH transport was interrupted".
    return {format("SSH hop {}/{}: {}", hop, total, reason), transient};
}

} // namespace brackwen::ssh
