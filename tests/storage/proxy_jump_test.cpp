/*
 * Checks parse_proxy_jump and normalize_proxy_jump against tables of inputs. Accepted hop strings
 * must yield the listed host, user and port, and rejected ones must throw the shared invalid
 * message. Further tests cover the limit of eight hops and the trimmed text that normalisation
 * produces. The failure helper turns a thrown Error into its message, so both error kinds can be
 * compared as strings.
 */
#include "core/error.hpp"
#include "storage/proxy_jump.hpp"

#include <gtest/gtest.h>

namespace brackwen::storage {
namespace {

constexpr std::string_view invalid = invalid_proxy_jump_message;
const std::string too_many = "SSH route exceeds 8 jump hosts";

// Returns '<parsed>' when nothing is thrown, so a wrongly accepted input shows up as a mismatch
// instead of passing.
std::string failure(std::string_view text) {
    try {
        parse_proxy_jump(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "<parsed>";
}

TEST(ProxyJumpTest, ParsesValidHops) {
    struct Case {
        std::string text;
        std::vector<ProxyJumpHop> hops;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t ", {}},
        {"NoNe", {}},
        {"bastion", {{"bastion", std::nullopt, std::nullopt}}},
        {"ops@bastion:2200", {{"bastion", "ops", 2200}}},
        {" a , b ", {{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}}},
        {"ssh://jump.example:22", {{"jump.example", std::nullopt, 22}}},
        {"ssh://none", {{"none", std::nullopt, std::nullopt}}},
        {"[fe80::1%eth0]:2222", {{"fe80::1%eth0", std::nullopt, 2222}}},
        {"[::1]", {{"::1", std::nullopt, std::nullopt}}},
        {"::1:22", {{"::1:22", std::nullopt, std::nullopt}}},
        {"h:+22", {{"h", std::nullopt, 22}}},
        {"h:022", {{"h", std::nullopt, 22}}},
        {"h:0000022", {{"h", std::nullopt, 22}}},
        {"h:65535", {{"h", std::nullopt, 65535}}},
        {"jörg@rechner_1", {{"rechner_1", "jörg", std::nullopt}}},
        {"::ffff:10.0.0.1", {{"::ffff:10.0.0.1", std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_proxy_jump(c.text), c.hops);
    }
}

TEST(ProxyJumpTest, RefusesMalformedHops) {
    for (std::string text :
         {"[bastion]", "[::1", "[::1]x", "[::1]:", "h:", "a,,b", ",a", "a,", "@h", "a@b@c", "h:0", "h:65536", "h:99999999999",
          "h:-1", "h:1:2", "a,none", "a b", "u\\x@h", "h\x01", "[fe80::1%]", "[fe80::1%a%b]", "h/x"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure(text), invalid);
    }
}

TEST(ProxyJumpTest, EightHopsParseAndANinthFailsWhateverItHolds) {
    EXPECT_EQ(parse_proxy_jump("h1,h2,h3,h4,h5,h6,h7,h8").size(), 8u);
    // A ninth piece fails on the count whether it is a host, empty or malformed, because the limit
    // is reached before that piece's own text is judged.
    EXPECT_EQ(failure("h1,h2,h3,h4,h5,h6,h7,h8,h9"), too_many);
    EXPECT_EQ(failure("h1,h2,h3,h4,h5,h6,h7,h8,"), too_many);
    EXPECT_EQ(failure("h1,h2,h3,h4,h5,h6,h7,h8,[bad"), too_many);
    // The first failing piece decides: a malformed third piece wins over the count.
    EXPECT_EQ(failure("h1,h2,[x],h4,h5,h6,h7,h8,h9,h10"), invalid);
}

TEST(ProxyJumpTest, NormalisesToTrimmedPiecesOrNothing) {
    EXPECT_EQ(normalize_proxy_jump(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_proxy_jump(std::string("  ")), std::nullopt);
    EXPECT_EQ(normalize_proxy_jump(std::string("NONE")), std::nullopt);
    EXPECT_EQ(normalize_proxy_jump(std::string(" a , b ")), "a,b");
    // Normalising only trims the pieces. User case, brackets, scheme and the '+' port stay exactly
    // as written, even though parsing would reduce them.
    EXPECT_EQ(normalize_proxy_jump(std::string("ssh://Ops@[::1]:+22, B")), "ssh://Ops@[::1]:+22,B");
    EXPECT_THROW(normalize_proxy_jump(std::string("a,,b")), Error);
}

} // namespace
} // namespace brackwen::storage
