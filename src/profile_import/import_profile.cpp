// What every reader's hosts must be before they become import profiles: clean
// labels and user names, a host name or an address a host can be reached at.

#include "profile_import/import_text.hpp"
#include "profile_import/session_files.hpp"

#include "core/text.hpp"
#include "storage/host_store.hpp"

#include <unicode/uchar.h>

#include <arpa/inet.h>

#include <algorithm>

namespace brackwen::profile_import {

namespace {

// Uses ICU's alphabetic property and decimal, letter and other number categories, so host names in
// any script pass.
bool is_alphabetic_or_numeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Parses the part before the first '%' as IPv6, then checks any zone after it. "fe80::1%eth0"
// passes; "fe80::1%" fails on its empty zone. Without a '%', substr takes the whole text.
bool is_ipv6_with_zone(std::string_view text) {
    auto percent = text.find('%');
    std::string address(text.substr(0, percent));
    in6_addr a{};
    if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return false;
    if (percent == std::string_view::npos) return true;
    auto zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    return std::all_of(zone.begin(), zone.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

} // namespace

// Rejects blank or invalid UTF-8 text and any C0 control, DEL or C1 control. The limit counts code
// points, not bytes, so "é" counts as one.
bool is_clean_text(std::string_view text, std::size_t max_chars) {
    if (trim_unicode(text).empty() || !is_valid_utf8(text)) return false;
    std::size_t count = 0;
    bool clean = true;
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        ++count;
        if (c <= 31 || (c >= 127 && c <= 159)) clean = false;
    });
    return clean && count <= max_chars;
}

std::optional<std::string> is_valid_import_host(std::string_view text) {
    std::string_view host = trim_unicode(text);
    // Only one pair of brackets is dropped, so "[::1]" is checked and answered as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!is_clean_text(host, 255) || host.front() == '-' || host.front() == '.') return std::nullopt;
    // Any colon makes the text an IPv6 address with an optional zone. Other text may hold only
    // letters, numbers, '-', '.' and '_', so dotted IPv4 also passes here.
    if (host.find(':') != std::string_view::npos) {
        if (!is_ipv6_with_zone(host)) return std::nullopt;
        return std::string(host);
    }
    bool ok = true;
    for_each_code_point(host, [&](char32_t c, std::string_view) {
        if (!(is_alphabetic_or_numeric(c) || c == '-' || c == '.' || c == '_')) ok = false;
    });
    if (!ok) return std::nullopt;
    return std::string(host);
}

std::optional<std::string> usable_ip_address(std::string_view text) {
    std::string t(trim_unicode(text));
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        // s_addr is in network order, so b[0] is the first dotted number.
        auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        if (all_zero || broadcast || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239))
            return std::nullopt;
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
        return std::string(out);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, t.c_str(), &v6) != 1) return std::nullopt;
    const auto* b = v6.s6_addr;
    bool zero_prefix = std::all_of(b, b + 15, [](unsigned char x) { return x == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return std::nullopt;
    if (b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return std::nullopt;
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
}

std::optional<SaveHostPayload> split_user_at_host(std::string_view label, std::string_view host, std::uint16_t port,
                                                  std::string_view user, ProfileImportFormat format) {
    std::string resolved_user;
    std::string_view host_part = host;
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
        std::string_view user_part = host.substr(0, at);
        host_part = host.substr(at + 1);
        if (!user.empty() && user_part != user) return std::nullopt;
        resolved_user = user.empty() ? std::string(user_part) : std::string(user);
    } else {
        resolved_user = user.empty() ? storage::default_username() : std::string(user);
    }
    auto normalized = is_valid_import_host(host_part);
    // A zero port is refused, and the user must pass the same clean-text check as the label.
    if (!normalized || !is_clean_text(label, max_label_chars) || port == 0 ||
        !is_clean_text(resolved_user, max_label_chars))
        return std::nullopt;
    SaveHostPayload p;
    p.label = std::string(label);
    p.group = std::string(group_name(format));
    p.protocol = HostProtocol::ssh;
    p.host = std::move(*normalized);
    p.port = port;
    p.username = std::move(resolved_user);
    p.auth_type = AuthType::agent;
    p.color_tag = std::string(import_color);
    return p;
}

// Re-checks a profile a reader built itself. The host is normalised as above and the group is set
// from the format; the port and the other fields pass through unchanged.
std::optional<SaveHostPayload> validate_import_profile(SaveHostPayload profile, ProfileImportFormat format) {
    auto host = is_valid_import_host(profile.host);
    if (!host || !is_clean_text(profile.label, max_label_chars) || !is_clean_text(profile.username, max_label_chars))
        return std::nullopt;
    profile.host = std::move(*host);
    profile.group = std::string(group_name(format));
    return profile;
}

} // namespace brackwen::profile_import
