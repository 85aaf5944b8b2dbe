#pragma once

// The one grammar of a ProxyJump text: comma-separated hops, each an SSH
// alias or [user@]host[:port], at most eight.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

inline constexpr std::size_t max_jump_hosts = 8;
inline constexpr std::string_view invalid_proxy_jump_message =
    "Invalid ProxyJump. Use an SSH alias or [user@]host[:port].";

struct ProxyJumpHop {
    std::string host; // for a bracketed IPv6 address the text between the brackets
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    friend bool operator==(const ProxyJumpHop&, const ProxyJumpHop&) = default;
};

// "SSH route exceeds 8 jump hosts" with the limit filled in.
std::string route_limit_message();

// Empty for blank text or "none"; throws Error on a malformed hop or a ninth hop.
std::vector<ProxyJumpHop> parse_proxy_jump(std::string_view text);

// The stored form: pieces trimmed and joined with ","; absent when there are no hops.
std::optional<std::string> normalize_proxy_jump(const std::optional<std::string>& text);

// IPv6 in standard text form, optionally with "%zone".
bool is_ipv6_literal(std::string_view text);

} // namespace brackwen::storage
