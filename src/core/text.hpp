#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackwen {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Equal but for the case of ASCII letters (keywords of config files).
bool equals_ascii_nocase(std::string_view a, std::string_view b);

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

// The value of a hex digit of either case, or -1.
int hex_digit_value(char c);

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
