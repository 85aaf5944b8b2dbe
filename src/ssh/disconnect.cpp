#include "ssh/disconnect.hpp"

namespace brackwen::ssh {

void DisconnectSlot::record(DisconnectReason reason) {
    std::lock_guard lock(mutex_);
    if (poisoned_ || reason_) return;
    reason_ = std::move(reason);
}

std::optional<DisconnectReason> DisconnectSlot::clone() const {
    std::lock_guard lock(mutex_);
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

} // namespace brackwen::ssh
