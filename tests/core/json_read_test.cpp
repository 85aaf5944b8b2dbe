/*
 * Tests the JSON reading layer: typed reads through json::read, which throw json::ReadError with a
 * text naming what was found and what was expected; the describe and format_float helpers behind
 * those texts; enumeration reads; the 256-level nesting bound; and parse_call's keeping of long
 * byte-value lists as binary. read_error, from the test support, gives the failure text, or
 * "<read>" when the read succeeds. The byte-list tests check each parse_call result against
 * nlohmann's plain parse through expand_byte_lists, so keeping bytes must never change what a
 * reader sees.
 */
#include "storage/host_records.hpp"
#include "transfer/transfer_records.hpp"
#include "support/read_error.hpp"
#include "core/json_keys.hpp"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

using testing::read_error;

TEST(JsonRead, ScalarFailuresUseTheReaderWords) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Integers outside 0..65535 are an "invalid value"; any other kind is an "invalid type", even
    // an integral float such as 22.0. 18446744073709551616 is 2^64, past every 64-bit integer, so
    // it arrives as a double and is shown in shortest float form.
    const Case u16_cases[] = {
        {"70000", "invalid value: integer `70000`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"22.0", "invalid type: floating point `22.0`, expected u16"},
        {"0.5", "invalid type: floating point `0.5`, expected u16"},
        {"1e30", "invalid type: floating point `1e30`, expected u16"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"\"22\"", "invalid type: string \"22\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"[1]", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected u16"},
    };
    for (const auto& c : u16_cases) EXPECT_EQ(read_error<std::uint16_t>(c.input), c.expected) << c.input;

    // 4294967296 is one past the largest u32, while 4294967295, the largest, reads.
    EXPECT_EQ(read_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(json::read<std::uint32_t>(json::Value::parse("4294967295")), 4294967295u);
    EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_error<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(read_error<std::string>("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_error<std::string>("null"), "invalid type: null, expected a string");
    // An empty text is still a string, so the read succeeds.
    EXPECT_EQ(read_error<std::string>("\"\""), "<read>");
    // Each element is read as u8, so the first bad element's failure becomes the failure of the
    // whole list.
    EXPECT_EQ(read_error<std::vector<std::uint8_t>>("[1,256]"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_error<std::vector<std::uint8_t>>("\"ab\""), "invalid type: string \"ab\", expected a sequence");
    EXPECT_EQ(read_error<std::vector<std::string>>("[\"a\",1]"), "invalid type: integer `1`, expected a string");
}

TEST(JsonRead, DescribesTextsWithEscapes) {
    // Quote, backslash and newline are shown escaped, as in source text.
    EXPECT_EQ(json::describe(json::Value("a\"b\\c\nd")), "string \"a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(json::describe(json::Value("\x1b[A")), "string \"\\u{1b}[A\"");
    EXPECT_EQ(json::describe(json::Value("héllo")), "string \"héllo\"");
}

TEST(JsonRead, FloatsPrintInShortestForm) {
    const std::pair<double, std::string> cases[] = {
        {22.0, "22.0"},   {0.1, "0.1"},       {1.5, "1.5"},        {-3.25, "-3.25"},
        {1e16, "1e16"},   {1e15, "1000000000000000.0"},            {123456.789, "123456.789"},
        {0.0001, "0.0001"}, {1e-7, "1e-7"},   {1.5e-7, "1.5e-7"},  {1.2345e20, "1.2345e20"},
    };
    // Integral values keep a trailing ".0"; 1e16 and 1e-7 take exponent form, while 1e15 and
    // 0.0001 are written out in full.
    for (const auto& [d, text] : cases) EXPECT_EQ(json::format_float(d), text) << d;
}

TEST(JsonRead, EnumerationsAcceptTextOrSingleNullEntry) {
    EXPECT_EQ(json::read<AuthType>(json::Value::parse("\"key\"")), AuthType::key);
    // A map with one key whose value is null reads as that key's variant.
    EXPECT_EQ(json::read<AuthType>(json::Value::parse("{\"key\":null}")), AuthType::key);
    EXPECT_EQ(json::read<HostProtocol>(json::Value::parse("\"ftps\"")), HostProtocol::ftps);

    // Variant names match case-sensitively, so "SSH" is unknown. A map must have exactly one key,
    // and that key's value must be null.
    const std::pair<std::string, std::string> protocol_cases[] = {
        {"\"SSH\"", "unknown variant `SSH`, expected one of `ssh`, `ftp`, `ftps`"},
        {"\"\"", "unknown variant ``, expected one of `ssh`, `ftp`, `ftps`"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[\"ssh\"]", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {"{\"ssh\":null,\"ftp\":null}", "invalid value: map, expected map with a single key"},
        {"{\"ssh\":1}", "invalid type: integer `1`, expected unit variant"},
        {"{\"sftp\":null}", "unknown variant `sftp`, expected one of `ssh`, `ftp`, `ftps`"},
    };
    for (const auto& [in, out] : protocol_cases) EXPECT_EQ(read_error<HostProtocol>(in), out) << in;
    EXPECT_EQ(read_error<TransferDirection>("\"up\""), "unknown variant `up`, expected `upload` or `download`");
}

} // namespace
} // namespace brackwen

namespace brackwen {
namespace {

// For '[' this gives depth brackets around 1, so nested(2) is "[[1]]". For '{' each level wraps a
// "k" key, so nested(2, '{', '}') is {"k":{"k":1}}.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonRead, NestingIsBoundedWhileParsingAndAfter) {
    struct Case {
        std::string text;
        bool too_deep;
    };
    // Depth is the deepest path, not a count of brackets. "[" + nested(255) + ...] reaches only
    // 256 levels, but nested(256) inside an outer list reaches 257.
    const Case cases[] = {
        {nested(1), false},          {nested(256), false},         {nested(257), true},
        {nested(20000), true},       {nested(256, '{', '}'), false}, {nested(257, '{', '}'), true},
        {"\"" + std::string(20000, '[') + "\"", false}, // brackets in a text are not nesting
        {"[" + nested(255) + "," + nested(10) + "]", false},
        {"[1,[2,[3]]," + nested(256) + "]", true},
    };
    for (const auto& c : cases) {
        const auto label = c.text.substr(0, 12) + "… (" + std::to_string(c.text.size()) + ")";
        // A call's arguments are bounded the same way.
        for (auto parse : {&json::parse_bounded, &json::parse_call}) {
            // Too deep throws a ReadError; text that is not JSON at all is returned discarded
            // instead.
            if (c.too_deep) {
                try {
                    parse(c.text);
                    ADD_FAILURE() << label << " parsed";
                } catch (const json::ReadError& e) {
                    EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 256 levels");
                }
            } else {
                EXPECT_FALSE(parse(c.text).is_discarded()) << label;
            }
        }
        // The same bound on a value already parsed; nlohmann parses any depth itself.
        auto v = json::Value::parse(c.text);
        // The same cases must give the same verdict on the tree already built.
        EXPECT_EQ(json::nested_deeper_than(v, json::max_depth), c.too_deep) << label;
    }
    EXPECT_TRUE(json::parse_bounded("{not json").is_discarded());
    EXPECT_TRUE(json::parse_call("{not json").is_discarded());
    // A list that is never closed is discarded, not thrown.
    EXPECT_TRUE(json::parse_call("[1,2").is_discarded());
}

// A call's long list of byte values is kept as bytes; every reader still
// sees the list it was, with the same failure texts.
TEST(JsonRead, CallByteListsReadAsTheListTheyWere) {
    // Builds n byte values i*37%256 and then an optional last element, so list(2, "256") is
    // "[0,37,256]".
    auto list = [](std::size_t n, std::string last = "") {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(i * 37 % 256);
        if (!last.empty()) text += (n ? "," : "") + last;
        return text + "]";
    };
    struct Case {
        std::string text;
        bool kept_as_bytes;
        std::string as_bytes; // reading as a byte list: the failure, or "<read>"
    };
    // Sixteen or more byte values are kept as bytes, fifteen or fewer stay a list. One element
    // that is not a byte, anywhere in the list, leaves the whole list a list, and reading it as
    // bytes fails on that element.
    const Case cases[] = {
        {list(16), true, "<read>"},
        {list(100000), true, "<read>"},
        {list(15), false, "<read>"},                        // short lists stay lists
        {list(0), false, "<read>"},
        {list(40, "256"), false, "invalid value: integer `256`, expected u8"},
        {list(40, "-1"), false, "invalid value: integer `-1`, expected u8"},
        {list(40, "1.0"), false, "invalid type: floating point `1.0`, expected u8"},
        {list(40, "\"x\""), false, "invalid type: string \"x\", expected u8"},
        {list(40, "[1]"), false, "invalid type: sequence, expected u8"},
        {"[256," + list(40).substr(1), false, "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) {
        auto label = c.text.substr(0, 20) + "… (" + std::to_string(c.text.size()) + ")";
        auto call = json::parse_call(R"({"data":)" + c.text + "}");
        auto plain = json::Value::parse(c.text);
        EXPECT_EQ(call["data"].is_binary(), c.kept_as_bytes) << label;
        // expand_byte_lists turns binary back into a list of numbers, so the result must equal the
        // plain parse of the same text.
        EXPECT_EQ(json::expand_byte_lists(call), json::Value::parse(R"({"data":)" + c.text + "}")) << label;
        std::string got = "<read>";
        try {
            // Kept bytes and the plain list must read to the same vector.
            auto bytes = json::read<std::vector<std::uint8_t>>(call["data"]);
            EXPECT_EQ(bytes, json::read<std::vector<std::uint8_t>>(plain)) << label;
        } catch (const json::ReadError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.as_bytes) << label;
    }
    // Read as anything else, kept bytes fail as the list of numbers did.
    auto kept = json::parse_call(R"({"data":)" + list(20) + "}");
    // list(20) starts at 0, so reading the kept bytes as texts fails on the integer 0, as the
    // plain list would.
    try {
        json::read<std::vector<std::string>>(kept["data"]);
        ADD_FAILURE() << "read as texts";
    } catch (const json::ReadError& e) {
        EXPECT_EQ(std::string(e.what()), "invalid type: integer `0`, expected a string");
    }
    // Kept bytes also widen to u16, one element per byte.
    EXPECT_EQ(json::read<std::vector<std::uint16_t>>(kept["data"]).size(), 20u);
    // Repeated keys are still marked, at every depth.
    auto repeated = json::parse_call(R"({"a":1,"a":2,"b":{"c":)" + list(20) + R"(,"c":3}})");
    // Duplicate keys are reported per object: "a" at the top, and "c" only inside b.
    EXPECT_EQ(json::repeated_keys(repeated), std::vector<std::string>{"a"});
    EXPECT_EQ(json::repeated_keys(repeated["b"]), std::vector<std::string>{"c"});
    // The last of the repeated keys wins, so the 20-byte list given first for c is dropped.
    EXPECT_EQ(repeated["b"]["c"], 3);
}

// Byte lists are taken out of the text before the parser runs: whatever the
// text, the call reads as the plain parser reads it (or fails as it fails).
TEST(JsonRead, CallTextsWithByteListsReadAsThePlainParserReadsThem) {
    auto list = [](std::size_t n, const std::string& comma = ",") {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += (i ? comma : "") + std::to_string(i * 37 % 256);
        return text + "]";
    };
    const auto l20 = list(20);
    const auto body = l20.substr(1, l20.size() - 2);
    struct Case {
        std::string text;
        // Counts the binary nodes anywhere in the parsed tree.
        std::size_t kept; // byte lists kept as bytes
    };
    // Any element that is not a plain byte stops the keeping, even 1e2 or -0. An extra 255 or 0
    // stays within bytes, so those lists are still kept. A list inside a string is text and is
    // never touched.
    const Case cases[] = {
        {"{\"a\":" + l20 + ",\"b\":" + l20 + "}", 2},
        {"{\"a\":[" + l20 + "," + l20 + ",[" + l20 + "]]}", 3},
        {"{\"a\":[ \t\r\n" + list(20, " ,\n") + " ]}", 1},
        {"{\"a\":" + list(20, " , ") + "}", 1},
        {"{\"s\":\"" + l20 + "\",\"a\":" + l20 + "}", 1},              // a list in a text stays text
        {"{\"s\":\"\\\"[\",\"a\":" + l20 + ",\"t\":\"\\\\\"}", 1},     // escaped quotes and backslashes
        {"{\"s\":\"]\\\\\",\"a\":[[1]," + l20 + "]}", 1},
        {"{\"a\":[" + body + ",1.5]}", 0},
        {"{\"a\":[" + body + ",1e2]}", 0},
        {"{\"a\":[" + body + ",-0]}", 0},
        {"{\"a\":[" + body + ",255,0]}", 1},
        {"{\"a\":[" + body + ",\"x\"]}", 0},
        {"{\"a\":[" + body + ",{}]}", 0},
        {"{\"a\":[0," + body + "]}", 1},
        {"[" + l20 + "]", 1},
        {l20, 1},
        // Not JSON, before, after or inside a list: refused all the same.
        {"{\"a\":[" + body + ",01]}", 0},
        {"{\"a\":[" + body + ",]}", 0},
        {"{\"a\":[" + body + " 1]}", 0},
        {"{\"a\":" + l20, 0},
        {"{\"a\":" + l20 + "]}", 0},
        {"{\"a\":" + l20 + ",}", 0},
        {"{\"a\" " + l20 + "}", 0},
        {"{" + l20 + ":1}", 0},
        {"{\"s\":\"" + l20 + ",\"a\":" + l20 + "}", 0}, // a text that never ends
        {"{\"a\":-" + l20 + "}", 0},
        {"{\"a\":" + l20 + "}x", 0},
    };
    for (const auto& c : cases) {
        auto label = c.text.substr(0, 40) + "…";
        auto call = json::parse_call(c.text);
        // Passing false for exceptions makes nlohmann return a discarded value on bad text instead
        // of throwing.
        auto plain = json::Value::parse(c.text, nullptr, false);
        ASSERT_EQ(call.is_discarded(), plain.is_discarded()) << label;
        if (plain.is_discarded()) continue;
        EXPECT_EQ(json::expand_byte_lists(call), plain) << label;
        std::size_t kept = 0;
        // The tree is walked with a stack; binary nodes are not structured, so the walk never
        // descends into them.
        std::vector<const json::Value*> todo{&call};
        while (!todo.empty()) {
            const auto* v = todo.back();
            todo.pop_back();
            if (v->is_binary()) ++kept;
            if (v->is_structured())
                for (const auto& child : *v) todo.push_back(&child);
        }
        EXPECT_EQ(kept, c.kept) << label;
    }
    // A list past the depth bound is cut off with everything at its depth.
    auto deep = std::string(256, '[') + l20 + std::string(256, ']');
    // 256 brackets put the byte list at level 257, past the bound, so the whole parse throws.
    EXPECT_THROW(json::parse_call(deep), json::ReadError);
    auto at_bound = std::string(255, '[') + l20 + std::string(255, ']');
    auto parsed = json::parse_call(at_bound);
    const json::Value* v = &parsed;
    // 255 steps down the first elements reach the list at level 256, which is kept as 20 bytes.
    for (int i = 0; i < 255; ++i) v = &(*v)[0];
    EXPECT_TRUE(v->is_binary());
    EXPECT_EQ(v->get_binary().size(), 20u);
}

} // namespace
} // namespace brackwen
