// What the window shell hands its page bridge: terminal output as base64
// inside a small JSON object, other channel messages wrapped as they are.

#include "core/json_read.hpp"
#include "platform/page_messages.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace brackwen::shell {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PageMessages, DataTravelsAsBase64) {
    struct Case {
        std::string_view in, b64;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\r\n\x1b[0m", "DQobWzBt"}};
    for (const auto& c : cases) {
        auto text = page_data_message(7, bytes_of(c.in));
        auto m = json::Value::parse(text);
        EXPECT_EQ(m["kind"], "data") << text;
        EXPECT_EQ(m["id"], 7) << text;
        EXPECT_EQ(m["b64"], std::string(c.b64)) << text;
        EXPECT_EQ(m.size(), 3u) << text;
    }
}

TEST(PageMessages, EveryByteValueSurvives) {
    std::vector<std::uint8_t> all(65535);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131);
    auto m = json::Value::parse(page_data_message(4294967295u, all));
    EXPECT_EQ(m["id"], 4294967295u);
    auto b64 = m["b64"].get<std::string>();
    std::vector<std::uint8_t> back(b64.size());
    int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(n, 0);
    back.resize(static_cast<std::size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
    EXPECT_EQ(back, all);
}

TEST(PageMessages, ChannelMessageIsWrappedUnchanged) {
    EXPECT_EQ(page_channel_message(3, R"({"type":"status","state":"connected"})"),
              R"({"kind":"channel","id":3,"message":{"type":"status","state":"connected"}})");
}

} // namespace
} // namespace brackwen::shell
