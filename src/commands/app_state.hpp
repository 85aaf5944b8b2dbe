#pragma once

#include <memory>
#include <string_view>

namespace brackwen {
namespace storage { class HostStore; }
namespace session { class SessionManager; class ConnectionAttemptRegistry; }
namespace transfer { class TransferManager; }

// Registered by the start-up check once the host library is open.
struct AppState {
    static constexpr std::string_view type_name = "brackwen::AppState";

    std::shared_ptr<storage::HostStore> store;
    std::shared_ptr<session::SessionManager> sessions;
    std::shared_ptr<transfer::TransferManager> transfers;
    std::shared_ptr<session::ConnectionAttemptRegistry> auth_prompts;

    // The host library, or "Host library is not available" before it opened.
    std::shared_ptr<storage::HostStore> require_store() const;
};

} // namespace brackwen
