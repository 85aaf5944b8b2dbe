/*
 * Unit tests for the core text helpers: UUID parsing and random generation, RFC 3339 and listing
 * time formatting, Unicode trimming and lowercasing, UTF-16 to UTF-8 decoding, and the Error
 * context chain. Each test runs the public function over a table of inputs and expected outputs.
 * The input is streamed into each failure message, so a failing row names itself.
 */
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brackwen {
namespace {

TEST(Uuid, AcceptedTextForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Each row pairs an input with whether parse must accept it. Hyphenated, uppercase, bare
    // 32-digit, braced and lowercase "urn:uuid:" forms are accepted. A missing digit, a trailing
    // space, misplaced hyphens, a non-hex digit, an unclosed brace, an uppercase URN prefix and
    // the empty string are refused.
    const std::pair<std::string, bool> cases[] = {
        {canonical, true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) {
        auto u = Uuid::parse(text);
        EXPECT_EQ(u.has_value(), ok) << text;
        if (u) {
            // Every accepted form must print back as the same lowercase hyphenated text.
            EXPECT_EQ(u->to_string(), canonical) << text;
        }
    }
}

TEST(Uuid, RandomV4IsVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = new_uuid_text();
        ASSERT_EQ(t.size(), 36u);
        // Index 14 is the first character of the third group, which holds the version digit. Index
        // 19 starts the fourth group, which holds the variant bits, so only 8, 9, a or b may
        // appear there.
        EXPECT_EQ(t[14], '4');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(t)->to_string(), t);
        seen.insert(t);
    }
    // Any repeated draw would leave the set with fewer than 200 strings.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Times, Rfc3339FractionIsShortestExact) {
    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{20} + seconds{30};
    // The fraction uses the fewest of 3, 6 or 9 digits that keep it exact. Zero prints no
    // fraction, 123456700 ns needs all nine digits, and 100 µs prints as .000100 rather than
    // .0001.
    const std::pair<nanoseconds, std::string> cases[] = {
        {nanoseconds{0}, "2025-03-01T10:20:30+00:00"},
        {milliseconds{123}, "2025-03-01T10:20:30.123+00:00"},
        {microseconds{123456}, "2025-03-01T10:20:30.123456+00:00"},
        {nanoseconds{123456700}, "2025-03-01T10:20:30.123456700+00:00"},
        {microseconds{100}, "2025-03-01T10:20:30.000100+00:00"},
        {nanoseconds{1}, "2025-03-01T10:20:30.000000001+00:00"},
    };
    for (const auto& [frac, text] : cases)
        EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + frac))), text);
    // The listing form keeps only minutes and drops the seconds and the offset.
    EXPECT_EQ(format_listing_time(system_clock::time_point(base.time_since_epoch())), "2025-03-01 10:20");
}

TEST(Text, UnicodeTrimAndLower) {
    const std::pair<std::string, std::string> trims[] = {
        {"  a b  ", "a b"}, {"\t\n\r a", "a"}, {"\u00a0x\u3000", "x"}, {"\u2003\u2028y\u0085", "y"},
        {"", ""}, {"   ", ""}, {"\u200bz", "\u200bz"}, // zero-width space is not White_Space
    };
    for (const auto& [in, out] : trims) EXPECT_EQ(trim_unicode(in), out) << in;
    // Non-ASCII capitals lower too, ß stays as it is, and a capital sigma at the end of a word
    // becomes the final form ς.
    EXPECT_EQ(to_lower_unicode("ÄBC Straße ΣΑΣ"), "äbc straße σας");
    EXPECT_EQ(to_lower_unicode("ABC-def_1"), "abc-def_1");
}

// Long runs cross the decoder's stack pieces at every offset a code point's
// bytes can leave; a pair split by a piece edge must still come out whole.
TEST(Text, Utf16ToUtf8AcrossPieces) {
    // Serialises each UTF-16 code unit as two bytes, with the low byte first for little endian.
    auto bytes = [](const std::u16string& s, bool little_endian) {
        std::string out;
        for (char16_t c : s) {
            char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            out += little_endian ? lo : hi;
            out += little_endian ? hi : lo;
        }
        return out;
    };
    struct Case {
        std::u16string unit;
        std::string utf8;
    } cases[] = {
        {u"a", "a"},
        {u"\u00e9", "\xC3\xA9"},
        {u"x\u20ac", "x\xE2\x82\xAC"},
        {u"\U0001F600y", "\xF0\x9F\x98\x80y"},
        {u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        std::u16string text;
        std::string expected;
        // Repeating each unit 5000 times makes the input far longer than one piece. A multi-byte
        // character or surrogate pair then lands across piece edges at every possible offset.
        for (int i = 0; i < 5000; ++i) text += c.unit, expected += c.utf8;
        for (bool little_endian : {true, false}) {
            auto out = utf16_to_utf8(bytes(text, little_endian), little_endian);
            ASSERT_TRUE(out) << c.utf8;
            EXPECT_EQ(*out, expected) << c.utf8 << (little_endian ? " LE" : " BE");
        }
    }
    // A lone high surrogate at the very end of a long run must fail, and so must an odd byte
    // count.
    EXPECT_FALSE(utf16_to_utf8(bytes(std::u16string(5000, u'a') + u"\xD800", true), true));
    EXPECT_FALSE(utf16_to_utf8("abc", true));
}

TEST(Errors, ChainKeepsOrderAndKind) {
    Error inner("key file has 31 bytes", ErrorKind::vault_key);
    // wrap keeps the innermost kind, so outer.is still finds vault_key after two wraps, while
    // what() shows only the outermost message.
    Error outer = inner.wrap("Failed to read vault.key").wrap("Failed to open host library");
    EXPECT_STREQ(outer.what(), "Failed to open host library");
    EXPECT_EQ(outer.full_chain(), "Failed to open host library: Failed to read vault.key: key file has 31 bytes");
    EXPECT_TRUE(outer.is(ErrorKind::vault_key));
    try {
        // with_context turns a foreign std::exception into an Error whose chain starts with the
        // given context text.
        with_context("Outer step", [] { throw std::runtime_error("io"); });
    } catch (const Error& e) {
        EXPECT_EQ(e.full_chain(), "Outer step: io");
    }
}

} // namespace
} // namespace brackwen
