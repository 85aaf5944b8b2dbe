#include "storage/proxy_jump.hpp"

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <arpa/inet.h>

namespace brackwen::storage {

namespace {

// Calls `ok` on each code point; false for invalid UTF-8 or a refused code point.
template <class Pred>
bool all_code_points(std::string_view text, Pred ok) {
    // U8_NEXT reads one code point, advances i and yields a negative c for a malformed sequence,
    // so invalid UTF-8 ends the walk with false.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0 || !ok(c)) return false;
    }
    return true;
}

// Letters of any script, decimal and other numerics, and '-', '.', '_' pass; so "host-1.example"
// is a name while ':', '@' or a blank are not.
bool is_name_char(UChar32 c) {
    if (c == '-' || c == '.' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_name(std::string_view text) { return all_code_points(text, is_name_char); }

// True when any code point is a C0, DEL or C1 control or Unicode whitespace, and also for invalid
// UTF-8, since all_code_points then answers false.
bool has_blank_or_control(std::string_view text) {
    return !all_code_points(text, [](UChar32 c) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        return !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    });
}

// Raised only inside this file; parse_proxy_jump turns it into the invalid_proxy_jump_message
// Error.
struct Invalid {};

ProxyJumpHop parse_hop(std::string_view piece) {
    std::string_view hop_text = piece;
    if (hop_text.substr(0, 6) == "ssh://") hop_text.remove_prefix(6);

    ProxyJumpHop hop;
    std::string_view host_part = hop_text;
    // The first '@' splits, so "a@b@c" gives user "a" and host part "b@c", which is_name then
    // refuses.
    if (auto at = hop_text.find('@'); at != std::string_view::npos) {
        if (at == 0) throw Invalid{};
        hop.user = std::string(hop_text.substr(0, at));
        host_part = hop_text.substr(at + 1);
    }

    std::string_view host;
    // A bracketed host runs to the first ']': "[::1]:2222" gives host "::1" and port 2222, and
    // anything after ']' other than ":port" is refused.
    if (!host_part.empty() && host_part.front() == '[') {
        auto close = host_part.find(']');
        if (close == std::string_view::npos) throw Invalid{};
        host = host_part.substr(1, close - 1);
        if (!is_ipv6_literal(host)) throw Invalid{};
        auto after = host_part.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw Invalid{};
            hop.port = parse_port(after.substr(1));
            if (!hop.port) throw Invalid{};
        }
    } else if (is_ipv6_literal(host_part)) {
        host = host_part;
    } else if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
        host = host_part.substr(0, colon);
        hop.port = parse_port(host_part.substr(colon + 1));
        if (!hop.port) throw Invalid{};
    } else {
        host = host_part;
    }

    if (host.empty() || !(is_name(host) || is_ipv6_literal(host))) throw Invalid{};
    if (hop.user && !is_name(*hop.user)) throw Invalid{};
    // Runs over the whole hop after the prefix, port included, not only over host and user.
    if (has_blank_or_control(hop_text)) throw Invalid{};
    // A "none" piece is refused inside a list; only a whole text of "none" means no route.
    if (equals_ascii_nocase(piece, "none")) throw Invalid{};
    hop.host = std::string(host);
    return hop;
}

} // namespace

std::string route_limit_message() {
    return "SSH route exceeds " + std::to_string(max_jump_hosts) + " jump hosts";
}

bool is_ipv6_literal(std::string_view text) {
    std::string_view address = text;
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        auto zone = text.substr(pct + 1);
        if (zone.empty()) return false;
        for (char c : zone) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
            if (!ok) return false; // a second '%' lands here too
        }
        address = text.substr(0, pct);
    }
    // The address part must be non-empty and at most 45 bytes before inet_pton is asked whether it
    // is IPv6.
    if (address.empty() || address.size() > 45) return false;
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    std::string copy(address);
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

std::vector<ProxyJumpHop> parse_proxy_jump(std::string_view text) {
    std::string_view whole = trim_unicode(text);
    // The trim here serves only the blank and "none" test; the pieces below are cut from the
    // untrimmed text and trimmed one by one.
    if (whole.empty() || equals_ascii_nocase(whole, "none")) return {};

    std::vector<ProxyJumpHop> hops;
    std::size_t start = 0;
    while (true) {
        // A trailing comma, as in "a,b,", leaves an empty last piece, which parse_hop refuses.
        auto comma = text.find(',', start);
        auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Checked before each parse, so eight hops pass and a ninth piece throws the limit error
        // even when well formed.
        if (hops.size() == max_jump_hosts) throw Error(route_limit_message());
        try {
            hops.push_back(parse_hop(trim_unicode(piece)));
        } catch (const Invalid&) {
            throw Error(std::string(invalid_proxy_jump_message));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return hops;
}

std::optional<std::string> normalize_proxy_jump(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Malformed text throws here and is never stored; blank or "none" text is stored as absent.
    if (parse_proxy_jump(*text).empty()) return std::nullopt;
    std::string out;
    std::string_view rest = *text;
    while (true) {
        auto comma = rest.find(',');
        // " a , b " becomes "a,b"; with no comma left, substr takes the rest.
        out += trim_unicode(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        out += ',';
        rest.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace brackwen::storage
