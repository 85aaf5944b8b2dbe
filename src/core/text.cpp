/*
 * UTF-8 and UTF-16 conversion, ASCII and Unicode case helpers, hex helpers and UTC time
 * formatting. decode_utf8 is the one UTF-8 validator: is_valid_utf8 uses it directly, and
 * lossy_utf8, filter_prompt_text and sanitize_error_text use it through for_each_code_point, so
 * all of them treat ill-formed bytes alike. Trimming and full lower-casing use ICU instead. Both
 * time formatters share utc_tm, which splits a time point into whole seconds and a non-negative
 * nanosecond part.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <ctime>

namespace brackwen {

// The caller must pass at < text.size(), because the first byte is read without a check.
Utf8Step decode_utf8(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = s[at];
    if (c < 0x80) return {c, 1};
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. For example,
    // 0xE2 >> 4 is 0xE, so the length is 3. Continuation bytes and 0xF8-0xFF give 0 and are
    // rejected.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > text.size()) return {-1, 1};
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        // A bad continuation byte still yields length 1, so the caller examines that next byte
        // again on its own.
        if ((s[at + k] & 0xC0) != 0x80) return {-1, 1};
        cp = cp << 6 | (s[at + k] & 0x3F);
    }
    // This table is indexed by length and rejects overlong forms. For example, C0 80 decodes to 0,
    // which is below min[2] = 0x80, so it yields -1.
    static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {static_cast<std::int32_t>(cp), len};
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        unsigned a = in[2 * i], b = in[2 * i + 1];
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    std::string out;
    // Each UTF-16 unit produces at least one byte, so units is a lower bound on the output size.
    out.reserve(units);
    // Encoded a piece at a time on the stack: appending to the string code
    // by code was half of reading an import file near its size cap.
    constexpr std::size_t piece_size = 4096;
    // The flush runs before each unit, so used stays below 4096 when encoding starts, and the four
    // spare bytes hold the longest sequence.
    char piece[piece_size + 4];
    std::size_t used = 0;
    for (std::size_t i = 0; i < units; ++i) {
        if (used >= piece_size) {
            out.append(piece, used);
            used = 0;
        }
        char16_t u = unit(i);
        if (u < 0x80) {
            piece[used++] = static_cast<char>(u);
            continue;
        }
        char32_t c = u;
        // A low surrogate that is not preceded by a high one is ill-formed.
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            char16_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        used += encode_utf8(c, piece + used);
    }
    // This appends the last partial piece, which is empty when there is no input.
    out.append(piece, used);
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = decode_utf8(text, i);
        if (step.code_point < 0) return false;
        i += step.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&](char32_t, std::string_view b) { out += b; });
    return out;
}

std::string filter_prompt_text(std::string_view text) {
    std::string out;
    for_each_code_point(text, [&](char32_t c, std::string_view b) {
        // Tab and line feed are kept. Other C0 controls, DEL and C1 are dropped. U+FFFD that
        // stands for a bad byte is kept.
        if (c == 9 || c == 10 || (c >= 32 && !(c >= 127 && c <= 159))) out += b;
    });
    return out;
}

std::string sanitize_error_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t kept = 0;
    for_each_code_point(text, [&](char32_t c, std::string_view b) {
        // max_chars counts code points, not bytes, and a replaced bad byte counts as one. Once the
        // limit is reached, the rest of the text is still walked but nothing more is kept.
        if (c < 32 || (c >= 127 && c <= 159) || kept >= max_chars) return;
        out += b;
        ++kept;
    });
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < len) {
        int32_t i = start;
        UChar32 c;
        // U8_NEXT moves i past one sequence and gives a negative c when the sequence is
        // ill-formed, so trimming stops at invalid bytes rather than removing them.
        U8_NEXT(s, i, len, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start = i;
    }
    int32_t end = len;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // U8_PREV never steps back past start, so the two scans cannot cross.
        U8_PREV(s, start, i, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string to_lower_unicode(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    // Text that is all ASCII skips the ICU round trip.
    if (ascii) return ascii_lower(text);
    std::string out;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale applies no language's special casing rules.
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
    // This floors toward earlier times. For example, -1.5 s gives ns = -1'500'000'000, which
    // becomes secs -2 and nanos 500'000'000.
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
    if (nanos != 0) {
        // This picks the shortest exact fraction. For example, 250'000'000 ns gives ".250", and
        // 1'500'000 ns gives ".001500".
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
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    // Seconds and any fraction are cut off, not rounded.
    return std::string(buf, static_cast<std::size_t>(n));
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

} // namespace brackwen
