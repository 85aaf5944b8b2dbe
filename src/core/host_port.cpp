/*
 * Builds the one "host:port" pin key, either from a host and a port or from a "host:port" text;
 * both paths go through host_without_brackets, so they give the same key. Also reads port numbers.
 */
#include "core/host_port.hpp"

namespace brackwen {

std::string host_without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

std::string host_port_key(std::string_view host, std::uint16_t port) {
    return host_without_brackets(host) + ":" + std::to_string(port);
}

std::string normalize_host_port(std::string_view host_port) {
    auto colon = host_port.rfind(':');
    // Only a text like "[::1]:22" is rewritten, to "::1:22": it needs "]" right before the last
    // colon and digits after it. Texts such as "host:22" or "[::1]" come back as they are.
    if (colon == std::string_view::npos || host_port.empty() || host_port.front() != '[' || colon == 0 ||
        host_port[colon - 1] != ']')
        return std::string(host_port);
    auto port = host_port.substr(colon + 1);
    if (port.empty()) return std::string(host_port);
    for (char c : port)
        if (c < '0' || c > '9') return std::string(host_port);
    return host_without_brackets(host_port.substr(0, colon)) + ":" + std::string(port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so a long run of digits is refused before the 32-bit value
        // can overflow.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace brackwen
