/*
 * Tests the update client's URL parsing, redirect resolution and request head, then its fetch path
 * against local HTTPS peers. Every fetch goes through get, which runs get_following_redirects on a
 * TaskRunner, reads the body stream to its end and turns a thrown Error into its full message
 * chain, so each test compares plain strings. Most peers are in-process HttpsPeer instances
 * serving test-CA certificates; their recorded requests show whether the client wrote anything.
 * The protocol-version test uses an openssl s_server process instead.
 */
#include "core/error.hpp"
#include "net/tls_context.hpp"
#include "online/run_task.hpp"
#include "online/update_client.hpp"
#include "peers/https_peer.hpp"
#include "support/temp_dir.hpp"

#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace brackwen::online {
namespace {

using test::HttpReply;
using test::HttpsPeer;
using test::http_response;

using testing::failure;

// Only the bytes are set; drip size, delay and ending keep HttpReply's defaults.
HttpReply reply(std::string bytes) { return HttpReply{std::move(bytes)}; }

// On success error is empty; on failure status is 0 and only error is filled.
struct Fetched {
    std::uint16_t status = 0;
    std::string body, final_url, error;
};

// One GET through the client, the rest of the body read to the end.
Fetched get(const std::string& url, std::string anchors = test::test_ca().ca_pem()) {
    testing::TaskRunner runner;
    try {
        // The values reach the coroutine as by-value parameters, not captures: a coroutine
        // lambda's captures live in the temporary lambda object, which is gone once the call
        // returns, while parameters are copied into the coroutine frame.
        return runner.run([](std::string url, std::string anchors) -> asio::awaitable<Fetched> {
            auto r = co_await get_following_redirects(url, anchors);
            // The body starts with body_prefix, the part already read along with the head; the
            // loop appends the rest until read_some returns 0.
            Fetched f{r.status, r.body_prefix, r.final_url, {}};
            std::array<char, 4096> block;
            while (std::size_t n = co_await r.stream->read_some(block)) f.body.append(block.data(), n);
            co_return f;
        }(url, anchors));
    } catch (const Error& e) {
        // full_chain keeps the context prefixes, so tests match whole messages such as "TLS
        // handshake failed for localhost: ...".
        return Fetched{0, {}, {}, e.full_chain()};
    }
}

TEST(UpdateUrl, ParsesAndRefuses) {
    struct Case {
        std::string text, host, path;
        std::uint16_t port;
    };
    // Surrounding spaces are trimmed, an explicit 443 equals no port, host case is kept as
    // written, and "+80" is accepted as port 80.
    const Case ok[] = {
        {"  https://example.com  ", "example.com", "/", 443},
        {"https://example.com:8443/a/b?x=1#frag", "example.com", "/a/b?x=1#frag", 8443},
        {"https://example.com:443/x", "example.com", "/x", 443},
        {"https://Example.COM:+80", "Example.COM", "/", 80},
        {"https://[::1]:8443/x", "[::1]:8443", "/x", 443}, // two colons: the whole authority is the host
    };
    for (const auto& c : ok) {
        auto u = parse_update_url(c.text);
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
    }
    struct Bad {
        std::string text, error;
    };
    // The scheme check is case-sensitive, and "https:/" lacks the "//" so it fails as non-HTTPS.
    // Whitespace and control characters are refused before the host is examined. An empty or
    // over-65535 port gets the integer parser's message appended.
    const Bad bad[] = {
        {"HTTPS://example.com/", "Only HTTPS URLs are permitted for updates"},
        {"http://example.com/", "Only HTTPS URLs are permitted for updates"},
        {"https:/", "Only HTTPS URLs are permitted for updates"},
        {"https://exa mple.com/", "Invalid characters in update URL"},
        {"https://example.com/\nx", "Invalid characters in update URL"},
        {"https:///latest.json", "Update URL is missing host"},
        {"https://user@example.com/", "Userinfo is not allowed in update URL"},
        {"https://:8443/x", "Empty host in update URL"},
        {"https://example.com:/x", "Invalid port in update URL: cannot parse integer from empty string"},
        {"https://example.com:65536/x", "Invalid port in update URL: number too large to fit in target type"},
    };
    for (const auto& c : bad) EXPECT_EQ(failure([&] { parse_update_url(c.text); }), c.error) << c.text;
}

TEST(UpdateUrl, Redirects) {
    // A relative Location keeps scheme, host and port. "//b/y" is taken as a path on the same
    // host, not as a new host. Only an absolute https URL replaces everything.
    EXPECT_EQ(resolve_redirect_url("https://a.example:8443/x", "/y?q"), "https://a.example:8443/y?q");
    EXPECT_EQ(resolve_redirect_url("https://a.example/x", "//b/y"), "https://a.example//b/y");
    EXPECT_EQ(resolve_redirect_url("https://a.example/x", "https://b.example/z"), "https://b.example/z");
    // Plain http, a relative path without a leading slash, and an empty Location are all refused,
    // with the value appended to the message.
    for (const char* bad : {"http://b.example/z", "relative/path", ""})
        EXPECT_EQ(failure([&] { resolve_redirect_url("https://a.example/x", bad); }),
                  std::string("Unsupported redirect URL (HTTPS required): ") + bad);
}

TEST(UpdateUrl, RequestHeadIsExact) {
    // Query and fragment go into the request line verbatim. Host carries the port only when it is
    // not 443, as the second case shows. Connection: close means the body ends when the peer
    // closes.
    EXPECT_EQ(update_request_head(parse_update_url("https://h.example:8443/p?q=1#f")),
              "GET /p?q=1#f HTTP/1.1\r\nHost: h.example:8443\r\nUser-Agent: Olvam/1.0.0\r\nAccept: */*\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(update_request_head(parse_update_url("https://h.example:443")),
              "GET / HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Olvam/1.0.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Each flaw of a certificate fails the handshake before a request is written,
// against anchors that would accept a sound certificate from the same CA.
TEST(UpdateClientTls, RefusesEveryBadCertificate) {
    // cert names a test-CA certificate with one flaw; host is the name put in the URL, so the
    // mismatch cases differ by IP versus DNS name; reason is the verifier's text.
    struct Case {
        std::string cert, host, reason;
    };
    const Case cases[] = {
        {"wronghost", "127.0.0.1", "IP address mismatch"},
        {"wronghost", "localhost", "hostname mismatch"},
        {"cnonly", "localhost", "hostname mismatch"},
        {"expired", "localhost", "certificate has expired"},
        {"notyet", "localhost", "certificate is not yet valid"},
        {"selfsigned", "localhost", "self-signed certificate"},
        {"rsa1024", "localhost", "EE certificate key too weak"},
        {"sha1", "localhost", "CA signature digest algorithm too weak"},
    };
    // An empty request list proves the handshake failed before the client sent its GET.
    for (const auto& c : cases) {
        HttpsPeer peer(c.cert, [](const std::string&) { return reply(http_response(200, "{}")); });
        auto r = get(peer.url("/latest.json", c.host));
        EXPECT_EQ(r.error, "TLS handshake failed for " + c.host + ": certificate verify failed: " + c.reason) << c.cert;
        EXPECT_TRUE(peer.requests().empty()) << c.cert;
    }
    // A sound certificate by name and by address; the built-in anchors do not know the test CA.
    HttpsPeer good("good", [](const std::string&) { return reply(http_response(200, "ok")); });
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto r = get(good.url("/x", host));
        EXPECT_EQ(r.error, "") << host;
        EXPECT_EQ(r.body, "ok") << host;
    }
    auto r = get(good.url("/x"), std::string(net::builtin_anchors_pem()));
    EXPECT_EQ(r.error, "TLS handshake failed for 127.0.0.1: certificate verify failed: unable to get local issuer certificate");
}

TEST(UpdateClientTls, ProtocolVersions) {
    testing::TempDir root;
    // s_server in -HTTP mode sends the file's bytes as the whole response, so the file carries its
    // own status line and headers.
    testing::write_file(root / "m", "HTTP/1.0 200 ok\r\nContent-Length: 2\r\n\r\nhi");
    for (const char* v : {"-tls1_2", "-tls1_3"}) {
        test::OpenSslHttpServer server(root.path(), "good", {v});
        auto r = get("https://localhost:" + std::to_string(server.port()) + "/m");
        EXPECT_EQ(r.error, "") << v;
        EXPECT_EQ(r.body, "hi") << v;
    }
    // TLS 1.1 with security level 0 ciphers must be refused. Only the prefix is checked, since the
    // handshake reason text can vary.
    test::OpenSslHttpServer old(root.path(), "good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    auto r = get("https://localhost:" + std::to_string(old.port()) + "/m");
    EXPECT_EQ(r.error.rfind("TLS handshake failed for localhost: ", 0), 0u) << r.error;
}

TEST(UpdateClient, HeadLimitsAndEnds) {
    std::string big_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40 * 1024, 'a') + "\r\n\r\nbody";
    // "HTTP/1.1 200 OK\r\n" plus "X-Pad: " is 24 bytes and the ending "\r\n\r\n" adds 4, so this
    // head totals 32766 bytes. It must still be accepted, while the 40 KiB one is not.
    std::string at_limit = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(32768 - 30, 'a') + "\r\n\r\nbody";
    struct Case {
        HttpReply reply;
        std::string error, body;
    };
    // The cases cover a head that never ends before close, a non-numeric status, a 0xff byte at
    // offset 20 (just after "X: "), a body ended without TLS close_notify, a reply written 3 bytes
    // every 5 ms, and a 304 with no body.
    const Case cases[] = {
        {reply(big_head), "HTTP response headers too large", ""},
        {reply(at_limit), "", "body"},
        {reply("HTTP/1.1 200 OK\r\nX: y\r\n"), "Connection closed before HTTP response headers completed", ""},
        {reply("HTTP/1.1 abc OK\r\n\r\n"), "Invalid HTTP status code", ""},
        {reply("HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n"),
         "Invalid UTF-8 in HTTP response headers: invalid utf-8 sequence from index 20", ""},
        {HttpReply{http_response(200, "no close_notify"), 0, {}, HttpReply::End::truncate}, "", "no close_notify"},
        {HttpReply{http_response(200, "dripped"), 3, std::chrono::milliseconds(5)}, "", "dripped"},
        {reply("HTTP/1.1 304 Not Modified\r\n\r\n"), "", ""},
    };
    for (const auto& c : cases) {
        HttpsPeer peer("good", [&](const std::string&) { return c.reply; });
        auto r = get(peer.url("/m"));
        // The first 40 reply bytes identify the failing case.
        EXPECT_EQ(r.error, c.error) << c.reply.bytes.substr(0, 40);
        EXPECT_EQ(r.body, c.body) << c.reply.bytes.substr(0, 40);
    }
}

TEST(UpdateClient, FollowsAtMostFiveRedirects) {
    auto chain = [](int redirects) {
        return [redirects](const std::string& request) {
            // Only one digit is read after "GET /", so chains longer than 9 redirects cannot be
            // built this way.
            int n = request[5] - '0'; // "GET /N"
            if (n < redirects)
                return reply(http_response(302, "", {{"Location", "/" + std::to_string(n + 1)}}));
            return reply(http_response(200, "end " + std::to_string(n)));
        };
    };
    HttpsPeer five("good", chain(5));
    auto r = get(five.url("/0", "localhost"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "end 5");
    EXPECT_EQ(r.final_url, five.url("/5", "localhost"));
    auto requests = five.requests();
    // The original request plus five redirects.
    ASSERT_EQ(requests.size(), 6u);
    // Each hop sends the same head form; the port appears in Host because the peer's port is not
    // 443.
    EXPECT_EQ(requests[3], "GET /3 HTTP/1.1\r\nHost: localhost:" + std::to_string(five.port()) +
                               "\r\nUser-Agent: Olvam/1.0.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    HttpsPeer six("good", chain(6));
    EXPECT_EQ(get(six.url("/0")).error, "Too many redirects while fetching update");
    // Six requests were made (the original and five redirects); the sixth Location is refused
    // without fetching /6.
    EXPECT_EQ(six.requests().size(), 6u);

    HttpsPeer bad("good", [](const std::string& request) {
        // /a answers 301 to an http URL, and any other path answers 307 with no Location at all.
        if (request.starts_with("GET /a")) return reply(http_response(301, "", {{"Location", "http://x.example/"}}));
        return reply(http_response(307, ""));
    });
    EXPECT_EQ(get(bad.url("/a")).error, "Unsupported redirect URL (HTTPS required): http://x.example/");
    EXPECT_EQ(get(bad.url("/b")).error, "Redirect missing Location header");
}

TEST(UpdateClient, ConnectionFailuresNameTheHost) {
    // A port nobody listens on: bind one, close it.
    std::uint16_t port;
    {
        // The peer binds a port and releases it when the scope ends, so the port is very likely
        // unused at connect time.
        HttpsPeer gone("good", [](const std::string&) { return reply(""); });
        port = gone.port();
    }
    auto r = get("https://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(r.error, "Failed to connect to 127.0.0.1: Connection refused");
    // The host text keeps the brackets and port, as URL parsing leaves them. Only the prefix is
    // checked because the reason depends on whether IPv6 loopback is available.
    EXPECT_EQ(get("https://[::1]:1/x").error.rfind("Failed to connect to [::1]:1: ", 0), 0u);
}

} // namespace
} // namespace brackwen::online
