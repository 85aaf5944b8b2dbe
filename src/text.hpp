#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brackwen {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing (language-neutral) of UTF-8 text; invalid bytes pass through.
std::string to_lower_unicode(std::string_view text);

// UTC time as stored: seconds, then a fraction of 3, 6 or 9 digits only when
// non-zero (the shortest that is exact), then "+00:00".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// UTC time as listings show it: "%Y-%m-%d %H:%M".
std::string format_listing_time(std::chrono::system_clock::time_point t);

// Where the current time comes from, so tests can set it.
using WallClock = std::chrono::system_clock::time_point (*)();

} // namespace brackwen
