#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackwen {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Equal but for the case of ASCII letters (keywords of config files).
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// ASCII letters lower-cased, every other byte as it is (header names,
// host names, keys of files that are ASCII by their format).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing (language-neutral) of UTF-8 text; invalid bytes pass through.
std::string to_lower_unicode(std::string_view text);

// UTC time as stored: seconds, then a fraction of 3, 6 or 9 digits only when
// non-zero (the shortest that is exact), then "+00:00".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// UTC time as listings show it: "%Y-%m-%d %H:%M".
std::string format_listing_time(std::chrono::system_clock::time_point t);

// One step of UTF-8 decoding at `at`: the code point and its length, or -1
// and length 1 for a byte that does not start a well-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
struct Utf8Step {
    std::int32_t code_point;
    std::size_t length;
};
Utf8Step decode_utf8(std::string_view text, std::size_t at);

// Calls fn(code_point, bytes) for each code point; each ill-formed byte comes
// alone as U+FFFD with the replacement character's bytes.
template <class F>
void for_each_code_point(std::string_view text, F fn) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = decode_utf8(text, i);
        if (step.code_point < 0)
            fn(char32_t{0xFFFD}, std::string_view("\xEF\xBF\xBD"));
        else
            fn(static_cast<char32_t>(step.code_point), text.substr(i, step.length));
        i += step.length;
    }
}

bool is_valid_utf8(std::string_view text);

// Writes a Unicode scalar value as UTF-8 at `out` (room for four bytes) and
// answers how many bytes it took. Inline: importers encode a file's worth.
inline std::size_t encode_utf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

inline void append_utf8(std::string& out, char32_t code_point) {
    char bytes[4];
    out.append(bytes, encode_utf8(code_point, bytes));
}

// UTF-16 bytes in the given order (no byte-order mark) as UTF-8; absent for
// an odd count of bytes or a surrogate without its pair.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian);

// The value of a hex digit of either case, or -1.
int hex_digit_value(char c);

// Two lower-case hex digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Text from bytes that need not be UTF-8 (paths, server output): each
// ill-formed byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Tab, line feed and everything from U+0020 up except U+007F-U+009F stay.
std::string filter_prompt_text(std::string_view text);

// A peer's error text fit to show: control characters (below U+0020 and
// U+007F-U+009F) dropped, at most `max_chars` characters kept.
std::string sanitize_error_text(std::string_view text, std::size_t max_chars);

// Where the current time comes from, so tests can set it.
using WallClock = std::chrono::system_clock::time_point (*)();

} // namespace brackwen
