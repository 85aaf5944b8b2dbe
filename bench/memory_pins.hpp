/*
 * Pins host keys in memory for one run, keyed by the host:port text: `trusted_key` looks a pin up
 * and `trust_host_key` records one.
 */
#pragma once

#include "session/ssh_client.hpp"

#include <map>
#include <optional>
#include <string>

// Host keys pinned in memory for one benchmark run.
struct MemoryPins : brackwen::session::HostKeyTrust {
    std::map<std::string, brackwen::session::TrustedHostKey> pins;
    std::optional<brackwen::session::TrustedHostKey> trusted_key(const std::string& hp) override {
        auto it = pins.find(hp);
        // An unpinned host answers nullopt; a pinned one answers a copy of its stored key.
        return it == pins.end() ? std::nullopt : std::optional(it->second);
    }
    // Trusting a host again replaces its earlier pin.
    void trust_host_key(const std::string& hp, const std::string& a, const std::string& f) override { pins[hp] = {a, f}; }
};
