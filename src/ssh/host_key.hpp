#pragma once

// The host-key decision of every hop: pinned keys first, then the user's
// OpenSSH known_hosts for plain keys; an unknown or changed key is refused
// and leaves a challenge for the user. Decided before any credential is sent.

#include "ssh/ssh_records.hpp"
#include "ssh/connect_pipeline.hpp"

#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::ssh {

class ChallengeSlot {
public:
    void set(HostKeyChallenge challenge) {
        std::lock_guard lock(mutex_);
        challenge_ = std::move(challenge);
    }
    std::optional<HostKeyChallenge> get() const {
        std::lock_guard lock(mutex_);
        return challenge_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<HostKeyChallenge> challenge_;
};

struct HostKeyContext {
    std::string host_port; // trusted-key key
    std::string host;      // brackets removed: certificate principals and known_hosts
    std::uint64_t hop = 0;
    std::uint64_t total = 0;
    std::shared_ptr<HostKeyTrust> trust;
    std::shared_ptr<ChallengeSlot> slot;
};

enum class KnownHostsMatch { same, changed, none };

// True when the key (a plain key blob or an OpenSSH host certificate blob) is
// accepted. `known_hosts` is asked only for plain keys without a pin.
bool decide_host_key(const std::vector<std::uint8_t>& blob, const HostKeyContext& context,
                     const std::function<KnownHostsMatch()>& known_hosts, std::int64_t now_seconds);

// The handshake's host-key callback over libssh. Reactor thread.
bool check_server_key(ssh_session session, const HostKeyContext& context);

} // namespace brackwen::ssh
