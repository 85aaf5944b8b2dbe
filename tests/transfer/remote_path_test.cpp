// The carried form of remote names: lossless, one text per name, and only
// that text taken back.

#include "core/error.hpp"
#include "transfer/remote_path.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brackwen::testing {
namespace {

using namespace std::string_literals;
using transfer::remote_bytes;
using transfer::remote_text;

TEST(RemotePath, CarriesEveryNameAndGivesItsBytesBack) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {" lead", " lead"},
        {"trail ", "trail "},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9.txt", "caf\0E9.txt"s},
        {"caf\xEF\xBF\xBD.txt", "caf\xEF\xBF\xBD.txt"},   // U+FFFD itself is a real name
        {"nl\nname\r", "nl\nname\r"},
        {"\xC3", "\0C3"s},                                 // a sequence cut short
        {"\xC3/\xA9", "\0C3/\0A9"s},                       // "/" ends a cut sequence
        {"\xC0\xAF", "\0C0\0AF"s},                         // overlong "/"
        {"\xED\xA0\x80", "\0ED\0A0\080"s},                 // a surrogate
        {"\xF4\x90\x80\x80", "\0F4\090\080\080"s},         // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // 4-byte sequence
        {"/d/\xFF\xFE/x", "/d/\0FF\0FE/x"s},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(remote_text(c.bytes), c.text);
        EXPECT_EQ(remote_bytes(c.text), c.bytes);
    }
}

TEST(RemotePath, NoTwoNamesShareATextAndJoinsSplitOnSlash) {
    // Every byte alone and after a lead byte: all texts differ.
    std::set<std::string> texts;
    std::size_t names = 0;
    for (int a = 1; a < 256; ++a) {
        if (a == '/') continue;
        for (int b : {-1, 0x80, 0xA9, 0xBF, int{'x'}}) {
            std::string name(1, static_cast<char>(a));
            if (b >= 0) name += static_cast<char>(b);
            texts.insert(remote_text(name));
            ++names;
            EXPECT_EQ(remote_bytes(remote_text(name)), name);
            EXPECT_EQ(remote_text("/dir\xE9/" + name), "/dir\0E9/"s + remote_text(name));
        }
    }
    EXPECT_EQ(texts.size(), names);
}

TEST(RemotePath, RefusesTextsItWouldNotWrite) {
    const std::string bad[] = {
        "a\0"s,          // escape cut short
        "a\0E"s,         // one digit
        "a\0e9"s,        // lower case
        "a\0G1"s,        // not hex
        "caf\0C3\0A9"s,  // a well-formed sequence escaped: a second text for "café"
        "a\0" "41"s,     // "A" escaped
        "a\0" "00"s,     // NUL never reaches a server
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(::testing::PrintToString(text));
        try {
            remote_bytes(text);
            ADD_FAILURE() << "taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Invalid remote path");
        }
    }
}

TEST(RemotePath, LineBreaks) {
    EXPECT_TRUE(transfer::has_line_break("a\nb"));
    EXPECT_TRUE(transfer::has_line_break("a\rb"));
    EXPECT_FALSE(transfer::has_line_break("a b\t"));
}

} // namespace
} // namespace brackwen::testing
