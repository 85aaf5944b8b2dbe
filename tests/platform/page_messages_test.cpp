// What the window shell hands its page bridge: terminal output as
// "d<channel>:<base64>", other channel messages wrapped as they are, each
// as a script string literal. The page module's tests read these same texts.

#include "core/json_read.hpp"
#include "platform/page_messages.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace brackwen::shell {
namespace {

// Copies the characters of s as bytes, so embedded NULs count when s was built with an explicit
// length.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each three input bytes become four base64 characters, padded with '='. 'f' gives Zg==, 'fo'
// gives Zm8= and 'foo' gives Zm9v, while empty input leaves only the prefix "d7:".
TEST(PageMessages, DataTravelsAsBase64) {
    struct Case {
        std::string_view in, text;
    } cases[] = {{"", "d7:"}, {"f", "d7:Zg=="}, {"fo", "d7:Zm8="}, {"foo", "d7:Zm9v"}, {"foob", "d7:Zm9vYg=="},
                 {"\r\n\x1b[0m", "d7:DQobWzBt"}};
    for (const auto& c : cases) EXPECT_EQ(page_data_message(7, bytes_of(c.in)), c.text);
}

TEST(PageMessages, EveryByteValueSurvives) {
    std::vector<std::uint8_t> all(65535);
    // Multiplying by 131, an odd number, and keeping the low byte hits all 256 values in every run
    // of 256 positions.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131);
    // 4294967295 is the largest 32-bit channel number, so the prefix must print it in full.
    auto text = page_data_message(4294967295u, all);
    ASSERT_TRUE(text.starts_with("d4294967295:")) << text.substr(0, 20);
    auto b64 = text.substr(text.find(':') + 1);
    std::vector<std::uint8_t> back(b64.size());
    // EVP_DecodeBlock counts padding as zero bytes in its length, so the resize removes one byte
    // per trailing '='.
    int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(n, 0);
    back.resize(static_cast<std::size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
    EXPECT_EQ(back, all);
}

TEST(PageMessages, EachTextBecomesAStringLiteralOfItself) {
    // The control text holds an escaped quote, a newline escape and a U+2028 escape, all of which
    // must survive the literal.
    std::string control = page_channel_message(3, "{\"type\":\"status\",\"message\":\"a \\\"b\\\"\\n\\u2028\"}");
    struct Case {
        std::string text;
    } cases[] = {{page_data_message(9, bytes_of("\xff\x00 ok"))}, {control}, {"{\"kind\":\"event\",\"payload\":\"</script>\"}"}};
    for (const auto& c : cases) {
        auto literal = page_literal(c.text);
        // Parsing the literal as JSON must give back the exact text, including the "</script>"
        // sequence.
        EXPECT_EQ(json::Value::parse(literal).get<std::string>(), c.text) << literal;
    }
    // Text with nothing to escape is only wrapped in quotes.
    EXPECT_EQ(page_literal("d9:QUJD"), "\"d9:QUJD\"");
}

TEST(PageMessages, ChannelMessageIsWrappedUnchanged) {
    EXPECT_EQ(page_channel_message(3, R"({"type":"status","state":"connected"})"),
              R"({"kind":"channel","id":3,"message":{"type":"status","state":"connected"}})");
}

} // namespace
} // namespace brackwen::shell
