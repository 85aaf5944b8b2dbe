/*
 * Trims and lower-cases UTF-8 text using ICU's character data, and formats system-clock times as
 * UTC text. The two time formatters share one conversion into calendar fields plus a sub-second
 * remainder, and no function keeps state.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <ctime>

namespace brackwen {

std::string_view trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < len) {
        int32_t i = start;
        UChar32 c;
        // U8_NEXT gives a negative c for an ill-formed sequence, so trimming stops at the first
        // bad byte instead of removing it.
        U8_NEXT(s, i, len, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start = i;
    }
    int32_t end = len;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // Walking back never passes start, so text made only of white space yields an empty view.
        U8_PREV(s, start, i, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string to_lower_unicode(std::string_view text) {
    // Pure ASCII skips ICU, and only A to Z change.
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    std::string out;
    if (ascii) {
        out.reserve(text.size());
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps case mapping free of any language's special rules.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

namespace {

std::tm utc_tm(std::chrono::system_clock::time_point t, long long& nanos) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    // Division truncates toward zero, so this borrows a second to keep nanos in 0..999999999: -1.5
    // s becomes -2 s plus 500000000 ns.
    if (nanos < 0) { nanos += 1'000'000'000; --secs; }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

} // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
    long long nanos = 0;
    std::tm tm = utc_tm(t, nanos);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    // The shortest exact fraction is chosen: 250000000 ns prints .250, and 250500000 ns prints
    // .250500.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string format_listing_time(std::chrono::system_clock::time_point t) {
    long long nanos = 0;
    std::tm tm = utc_tm(t, nanos);
    char buf[32];
    // Seconds and fraction are dropped, so times within one minute print alike.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace brackwen
