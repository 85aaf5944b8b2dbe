/*
 * Checks the HTTP response-head parser, the chunked-encoding and content-length helpers, the
 * chunked body decoder, the TLS server-name classifier and the TLS client context. Each test feeds
 * literal inputs and compares results. A refused input is checked through the message text that
 * failure returns for the throwing call.
 */
#include "core/error.hpp"
#include "net/http.hpp"
#include "net/tls_context.hpp"

#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace brackwen::net {
namespace {

using testing::failure;

TEST(HttpHead, StatusLineAndHeaders) {
    // Header names are lowercased and values trimmed, a later duplicate replaces an earlier one,
    // and a line with no colon is dropped, which leaves 2 headers.
    auto h = parse_response_head("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a:  2 \r\nContent-TYPE:text/plain\r\nno colon here");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers.size(), 2u);
    EXPECT_EQ(h.headers["x-a"], "2");
    EXPECT_EQ(h.headers["content-type"], "text/plain");

    EXPECT_EQ(parse_response_head("HTTP/1.1 204").status, 204);
    // Mixed whitespace and a '+' sign before the code are accepted.
    EXPECT_EQ(parse_response_head("HTTP/1.1\t\x0b +101 Switching").status, 101);
    EXPECT_TRUE(parse_response_head("HTTP/1.1 200 OK").headers.empty());
    // A code that is missing, contains a non-digit, is above 65535 or is negative is refused.
    for (const char* bad : {"HTTP/1.1 2O0 OK", "", "HTTP/1.1", "HTTP/1.1 65536 X", "HTTP/1.1 -1 X"})
        EXPECT_EQ(failure([&] { parse_response_head(bad); }), "Invalid HTTP status code") << bad;
}

TEST(HttpHead, ChunkedAndLength) {
    // Matched case-insensitively among the comma-separated codings.
    EXPECT_TRUE(is_chunked({{"transfer-encoding", "gzip, Chunked"}}));
    EXPECT_FALSE(is_chunked({{"transfer-encoding", "gzip"}}));
    // A '+' sign is accepted; trailing text or a missing header gives nullopt.
    EXPECT_EQ(content_length({{"content-length", "+12"}}), 12u);
    EXPECT_EQ(content_length({{"content-length", "12 bytes"}}), std::nullopt);
    EXPECT_EQ(content_length({}), std::nullopt);
}

TEST(Chunked, DecodesAndRefuses) {
    // The messages for a malformed and a truncated body.
    ChunkedTexts texts{"Malformed", "Truncated"};
    struct Case {
        std::string body, out;
    };
    const Case ok[] = {
        {"", ""},
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\ntrailer: x\r\n\r\n", "hello world"},
        {" A \r\n0123456789\r\n0\r\n", "0123456789"},
        {"+3\r\nabcXY0\r\n", "abc"}, // the two bytes after a chunk are skipped whatever they hold
    };
    for (const auto& c : ok) EXPECT_EQ(decode_chunked(c.body, texts), c.out) << c.body;
    // A bad size line reports the number parser's own text after "Invalid chunk size: ". A size
    // that parses but has too few bytes behind it is Truncated.
    const Case bad[] = {
        {"5\r\nabc", "Truncated"},
        {"zz\r\nabc\r\n", "Invalid chunk size: invalid digit found in string"},
        {"\r\nabc\r\n", "Invalid chunk size: cannot parse integer from empty string"},
        {"10000000000000000\r\n", "Invalid chunk size: number too large to fit in target type"},
        {"5", "Malformed"},
        {"ffffffffffffffff\r\nabc", "Truncated"},
    };
    for (const auto& c : bad) EXPECT_EQ(failure([&] { decode_chunked(c.body, texts); }), c.out) << c.body;
    // A size line that is not valid UTF-8 gives a message mentioning utf-8.
    EXPECT_NE(failure([&] { decode_chunked("\xff\r\n", texts); }).find("utf-8"), std::string::npos);
}

TEST(TlsNames, ClassifiesServerNames) {
    struct Case {
        const char* host;
        ServerNameKind kind;
    };
    // Brackets, empty labels, leading hyphens, spaces and three-part dotted numbers are invalid;
    // underscores are accepted in DNS names.
    const Case cases[] = {
        {"localhost", ServerNameKind::dns},   {"update.example.com", ServerNameKind::dns},
        {"127.0.0.1", ServerNameKind::ip},    {"::1", ServerNameKind::ip},
        {"[::1]", ServerNameKind::invalid},   {"", ServerNameKind::invalid},
        {"a..b", ServerNameKind::invalid},    {"-a.example", ServerNameKind::invalid},
        {"1.2.3", ServerNameKind::invalid},   {"exa mple", ServerNameKind::invalid},
        {"under_score.example", ServerNameKind::dns},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.host), c.kind) << c.host;
}

// The context allows only TLS 1.2 to 1.3 at security level 2, and the built-in anchors load more
// than 100 objects. Text with no certificate in it gives "No trust anchors".
TEST(TlsContext, BuiltinAnchorsLoadAndSettingsHold) {
    auto ctx = make_client_context(builtin_anchors_pem());
    SSL_CTX* c = ctx->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(c), 2);
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(c))), 100);
    EXPECT_EQ(failure([] { make_client_context("not a certificate"); }), "No trust anchors");
}

} // namespace
} // namespace brackwen::net
