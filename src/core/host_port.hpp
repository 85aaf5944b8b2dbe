#pragma once

// The key under which a host's key is pinned. Connecting and trusting must
// agree on it, so it is written here once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

// The host with one enclosing pair of square brackets removed.
std::string host_without_brackets(std::string_view host);

// A pin key: host_without_brackets(host), ":" and the port.
std::string host_port_key(std::string_view host, std::uint16_t port);

// The same form from a "host:port" text such as "[::1]:22"; other texts pass unchanged.
std::string normalize_host_port(std::string_view host_port);

// A port as OpenSSH reads one: decimal digits after an optional '+', 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

} // namespace brackwen
