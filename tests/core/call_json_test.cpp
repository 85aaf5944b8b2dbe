#include "core/call_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::shell {
namespace {

std::string byte_list(std::size_t n, const std::string& comma = ",") {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? comma : "") + std::to_string(i * 37 % 256);
    return text + "]";
}

// A call's text taken in pieces reads as the whole text reads, wherever it
// is cut: inside a list, a number, a text or an escape. A list that fails
// after the piece it began in has gone is written back from what was read.
TEST(CallJsonPieces, ReadAsTheWholeTextWhereverItIsCut) {
    const auto l20 = byte_list(20);
    const auto body = l20.substr(1, l20.size() - 2);
    const std::string texts[] = {
        "{\"a\":" + l20 + ",\"b\":" + l20 + "}",
        "{\"a\":[" + l20 + "," + l20 + ",[" + l20 + "]]}",
        "{\"a\":[ \t\r\n" + byte_list(20, " ,\n") + " ]}",
        "{\"s\":\"\\\"[\",\"a\":" + l20 + ",\"t\":\"\\\\\"}",
        "{\"s\":\"]\\\\\",\"a\":[[1]," + l20 + "]}",
        "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\",\"a\":" + l20 + "}",
        "{\"a\":" + byte_list(15) + "}",   // short lists stay lists
        "{\"a\":[" + body + ",1e2]}",      // the number goes on: 1e2, not 1
        "{\"a\":[" + body + ",1.5]}",
        "{\"a\":[" + body + ",255 ]}",
        "{\"a\":[" + body + " 1]}",        // "1 2" is no "12"
        "{\"a\":[" + body + "\t,\n\"x\"]}",
        "{\"a\":[" + body + ",256]}",
        "{\"a\":[" + body + ",01]}",
        "{\"a\":[" + body + ",-1]}",
        "{\"a\":[" + body + ",]}",
        "{\"a\":[" + body + ",[1]]}",
        "{\"a\":[" + body + ",{}]}",
        "{\"a\":[ ,1]}",
        "{\"a\":" + l20,                   // never closed
        "{\"a\":1}[" + body,
        "{\"a\":1}[" + body + ",",
        std::string(257, '[') + l20 + std::string(257, ']'), // too deep
    };
    for (const auto& text : texts) {
        const auto whole = parse_call_json(text, 256);
        for (std::size_t size = 1; size <= text.size(); ++size) {
            for (bool hinted : {false, true}) {
                CallJsonPieces pieces;
                for (std::size_t at = 0; at < text.size(); at += size)
                    pieces.add(std::string(text.substr(at, size)), hinted ? text.size() - at : 0);
                const auto got = pieces.parse(256);
                const auto label = text.substr(0, 60) + "… in pieces of " + std::to_string(size);
                ASSERT_EQ(got.value.is_discarded(), whole.value.is_discarded()) << label;
                EXPECT_EQ(got.too_deep, whole.too_deep) << label;
                if (!whole.value.is_discarded()) {
                    ASSERT_EQ(got.value, whole.value) << label;
                }
            }
        }
    }
}

// A paste's list across many pieces comes out whole, as bytes.
TEST(CallJsonPieces, LongListAcrossPiecesIsKeptAsBytes) {
    std::vector<std::uint8_t> bytes(200'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 % 256);
    std::string text = R"({"id":1,"cmd":"write_session","args":{"sessionId":"s","data":)" +
                       nlohmann::json(bytes).dump() + "}}";
    CallJsonPieces pieces;
    for (std::size_t at = 0; at < text.size(); at += 65536) pieces.add(text.substr(at, 65536), text.size() - at);
    auto got = pieces.parse(256);
    ASSERT_TRUE(got.value["args"]["data"].is_binary());
    EXPECT_EQ(got.value["args"]["data"].get_binary(), nlohmann::json::binary_t(bytes));
    EXPECT_EQ(got.value["args"]["sessionId"], "s");
}

} // namespace
} // namespace brackwen::shell
