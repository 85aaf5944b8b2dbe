/*
 * Makes random version 4 UUIDs from getrandom and converts the 16-byte value to and from text.
 * parse reduces every accepted form to 32 hex digits before decoding; to_string always writes
 * lower-case hyphenated text.
 */
#include "core/uuid.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace brackwen {

void secure_random(std::uint8_t* out, std::size_t len) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal; the loop advances
    // past each partial fill and retries EINTR, so only other errors throw.
    while (len > 0) {
        ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(std::string("Secure random source failed: ") + std::strerror(errno));
        }
        out += n;
        len -= static_cast<std::size_t>(n);
    }
}

Uuid Uuid::random_v4() {
    Uuid u;
    secure_random(u.bytes.data(), u.bytes.size());
    // Forces the version nibble to 4: a random 0xD7 becomes 0x47.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    // Forces the top variant bits to 10: 0xD7 becomes 0x97.
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

namespace {

std::optional<Uuid> parse_hex32(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_digit_value(hex[2 * i]);
        int lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
    if (s.size() != 36) return std::nullopt;
    std::string hex;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Dashes must sit exactly at offsets 8, 13, 18 and 23; every other character is collected
        // for parse_hex32 to check.
        bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_pos != (s[i] == '-')) return std::nullopt;
        if (!dash_pos) hex += s[i];
    }
    return parse_hex32(hex);
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // Length alone picks the form; 38 also needs the braces and 45 the urn prefix.
    if (text.size() == 32) return parse_hex32(text);
    if (text.size() == 36) return parse_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36));
    if (text.size() == 45 && text.substr(0, urn.size()) == urn)
        return parse_hyphenated(text.substr(urn.size()));
    return std::nullopt;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string new_uuid_text() { return Uuid::random_v4().to_string(); }

} // namespace brackwen
