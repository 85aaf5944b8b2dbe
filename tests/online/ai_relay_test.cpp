/*
 * Checks the chat relay from URL parsing through a full request to local servers.
 * parse_api_base_url turns a typed base URL into host, port, path and a TLS flag.
 * chat_request_body and chat_request_head build the exact bytes that are sent, and
 * read_chat_result turns a status and body into content or an error message. The ask helper runs
 * ai_chat_completion on a TaskRunner against an in-process HttpsPeer or a ChatPeer, then flattens
 * the JSON answer or the error chain into one string, so each case compares text only.
 */
#include "core/error.hpp"
#include "online/ai_relay.hpp"
#include "online/run_task.hpp"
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

TEST(ApiBaseUrl, ParsesAndRefuses) {
    struct Case {
        std::string text, host, path;
        std::uint16_t port;
        bool tls;
    };
    const Case ok[] = {
        {"  https://api.example.com/v1/// ", "api.example.com", "/v1/chat/completions", 443, true},
        {"https://api.example.com/v1/chat/completions", "api.example.com", "/v1/chat/completions", 443, true},
        {"https://api.example.com", "api.example.com", "/chat/completions", 443, true},
        {"http://localhost:11434/v1", "localhost", "/v1/chat/completions", 11434, false},
        {"http://LOCALHOST/v1", "LOCALHOST", "/v1/chat/completions", 80, false},
        {"http://::1", "::1", "/chat/completions", 80, false},
        // An IPv6 literal keeps its brackets in the host (the Host line needs them).
        {"https://[::1]:8443/v1", "[::1]", "/v1/chat/completions", 8443, true},
        {"http://[::1]:8080/v1", "[::1]", "/v1/chat/completions", 8080, false},
        {"https://[2001:db8::1]", "[2001:db8::1]", "/chat/completions", 443, true},
        {"https://:99/x", "", "/x/chat/completions", 99, true},
    };
    for (const auto& c : ok) {
        auto ep = parse_api_base_url(c.text);
        EXPECT_EQ(ep.host, c.host) << c.text;
        EXPECT_EQ(ep.path, c.path) << c.text;
        EXPECT_EQ(ep.port, c.port) << c.text;
        EXPECT_EQ(ep.tls, c.tls) << c.text;
    }
    const std::string scheme = "API Base URL must start with https:// (or http://localhost for local Ollama)";
    const std::string plain =
        "Plain HTTP is only allowed for local loopback (localhost / 127.0.0.1). Use HTTPS for remote models.";
    struct Bad {
        std::string text, error;
    };
    const Bad bad[] = {
        {"HTTPS://api.example.com", scheme},
        {"ftp://x", scheme},
        {"https://", scheme},
        {"https:///v1", "API Base URL is missing host"},
        {"https://a b/", "Invalid characters in API Base URL"},
        {"https://u@h/", "Userinfo is not allowed in API Base URL"},
        {"https://h:x/", "Invalid port in API Base URL: invalid digit found in string"},
        {"http://example.com/v1", plain},
        {"http://[::2]:8080/v1", plain},
        {"http://[::1]x/v1", plain},
        {"https://[::1]:x/", "Invalid port in API Base URL: invalid digit found in string"},
        {"http://127.0.0.2/v1", plain},
    };
    // Each refusal is compared against its whole message, not a prefix.
    for (const auto& c : bad) EXPECT_EQ(failure([&] { parse_api_base_url(c.text); }), c.error) << c.text;
}

// The body's keys come out sorted (content before role, messages before model). Non-ASCII text
// stays as raw UTF-8 while quotes and newlines are escaped, and stream and temperature are fixed
// values.
TEST(ChatRequest, BodyAndHeadAreExact) {
    std::vector<AiChatMessage> messages{{"system", "Be brief"}, {"user", "héllo \"x\"\n"}};
    EXPECT_EQ(chat_request_body("m1", messages),
              R"({"messages":[{"content":"Be brief","role":"system"},{"content":"héllo \"x\"\n","role":"user"}],)"
              R"("model":"m1","stream":false,"temperature":0.2})");
    auto ep = parse_api_base_url("https://h.example:443/v1");
    // The default port 443 is left out of Host, while 11434 below is kept. Content-Length is
    // whatever the caller passes, not a measured length.
    EXPECT_EQ(chat_request_head(ep, "", 5),
              "POST /v1/chat/completions HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Olvam/1.0.0\r\n"
              "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    ep = parse_api_base_url("http://localhost:11434/v1");
    // A non-empty key adds an Authorization line after Connection: close; an empty key adds none.
    EXPECT_EQ(chat_request_head(ep, "k", 0),
              "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost:11434\r\nUser-Agent: Olvam/1.0.0\r\n"
              "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 0\r\nConnection: close\r\n"
              "Authorization: Bearer k\r\n\r\n");
    ep = parse_api_base_url("http://[::1]:8080");
    const std::string bracketed = "POST /chat/completions HTTP/1.1\r\nHost: [::1]:8080\r\n";
    // Only the start of the head is compared: an IPv6 host keeps its brackets in front of the
    // port.
    EXPECT_EQ(chat_request_head(ep, "", 0).substr(0, bracketed.size()), bracketed);
}

// Content and reasoning are both trimmed. Whitespace-only content still counts as an answer when
// reasoning is present, and is reported as empty when it is not.
TEST(ChatResult, ReadsTheReply) {
    auto ok = [](std::uint16_t status, std::string body) { return read_chat_result({status, std::move(body)}, "m"); };
    auto r = ok(200, R"({"choices":[{"message":{"content":"  hi  ","reasoning_content":" why "}}]})");
    EXPECT_EQ(write_json(r), R"({"content":"hi","reasoning":"why","model":"m"})");
    r = ok(200, R"({"choices":[{"message":{"content":" \n ","reasoning_content":"thought"}}]})");
    EXPECT_EQ(write_json(r), R"({"content":"","reasoning":"thought","model":"m"})");
    struct Bad {
        std::uint16_t status;
        std::string body, error;
    };
    // For a non-200 status, the error text comes from error.message, then from a top-level
    // message, then from the raw body when it is not JSON. It falls back to a fixed phrase when
    // error holds no message. A 200 reply that is not JSON is refused.
    const Bad bad[] = {
        {200, R"({"choices":[{"message":{"content":" "}}]})", "AI provider returned an empty response"},
        {200, R"({"choices":[]})", "AI provider returned an empty response"},
        {401, R"({"error":{"message":"bad key"}})", "HTTP 401: bad key"},
        {500, "<html>down</html>", "HTTP 500: <html>down</html>"},
        {200, "<html>sign in</html>", "AI provider returned a response that is not valid JSON"},
        {200, "", "AI provider returned a response that is not valid JSON"},
        {404, R"({"error":{}})", "HTTP 404: AI provider returned an error"},
        {429, R"({"message":"slow down"})", "HTTP 429: slow down"},
    };
    for (const auto& c : bad) EXPECT_EQ(failure([&] { ok(c.status, c.body); }), c.error) << c.body;

    // A megabyte error page is cut to its first 2,000 characters (not bytes).
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // Length is counted in characters, not bytes. "<p>" plus 1997 two-byte characters is 2000
    // characters but 3997 bytes, so the next case is kept whole with no ellipsis. The
    // 750003-character page is cut to 2000 characters and gets one.
    std::string page = "<p>" + repeat("\u00fc", 750000);
    EXPECT_EQ(failure([&] { ok(500, page); }), "HTTP 500: <p>" + repeat("\u00fc", 1997) + "\u2026");
    std::string exact = "<p>" + repeat("\u00fc", 1997);
    EXPECT_EQ(failure([&] { ok(502, exact); }), "HTTP 502: " + exact);
    // The same 2000-character cap applies to a message taken from a JSON error: 5000 characters
    // become 2000 plus an ellipsis.
    EXPECT_EQ(failure([&] { ok(401, R"({"error":{"message":")" + repeat("k", 5000) + R"("}})"); }),
              "HTTP 401: " + repeat("k", 2000) + "\u2026");
}

// Sends one chat request with model " m1 " on a fresh TaskRunner; the answer reports the model
// trimmed to m1. Any Error becomes "error: " plus its full chain, so callers compare strings.
std::string ask(const std::string& base_url, const std::string& key = "",
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    testing::TaskRunner runner;
    try {
        return write_json(runner.run(ai_chat_completion(base_url, key, " m1 ", {{"user", "hi"}},
                                                        test::test_ca().ca_pem(), limit)));
    } catch (const Error& e) {
        return "error: " + e.full_chain();
    }
}

const std::string completion = R"({"choices":[{"message":{"content":"ok"}}]})";
// A reply with no reasoning_content gives reasoning null.
const std::string answered = R"({"content":"ok","reasoning":null,"model":"m1"})";

TEST(ChatRelay, AgainstAnInProcessPeer) {
    char size[16];
    // The completion's length in hex, used as the size of the single chunk in the chunked case.
    std::snprintf(size, sizeof size, "%zX", completion.size());
    struct Case {
        HttpReply reply;
        std::string expect;
    };
    std::string two_mib_head = "HTTP/1.1 500 X\r\n\r\n";
    // A reply of exactly 2 MiB (2097152 bytes), head included, is accepted; the case with one byte
    // more is refused.
    std::string two_mib = two_mib_head + std::string(2097152 - two_mib_head.size(), 'y');
    // Seven digits either way: the head's length does not move with the body's.
    auto head_with_length = [](std::size_t n) { return "HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"; };
    // The head's length is measured with a seven-digit placeholder, so that head plus body lands
    // exactly 10 bytes under the cap. Both 1000000 and the real value, a little under 2097152,
    // have seven digits, so the placeholder and the real head are the same length.
    std::string near_cap_head = head_with_length(2097152 - 10 - head_with_length(1000000).size());
    // Answers are compared by prefix only, so long error texts are checked at their start. The
    // gzip, Chunked case shows that chunked is recognised in any letter case when it is the last
    // coding listed.
    const Case cases[] = {
        {{http_response(200, completion)}, answered},
        // Content-Length ends the body, whatever follows it; without one the
        // end of the connection does.
        {{http_response(200, completion + "trailing", {{"Content-Length", std::to_string(completion.size())}}, false)},
         answered},
        {{http_response(200, completion, {}, false)}, answered},
        {{http_response(200, completion + "trailing", {}, false)},
         "error: AI provider returned a response that is not valid JSON"},
        // Shorter than it said: what came is the body.
        {{http_response(200, completion, {{"Content-Length", "300"}}, false)}, answered},
        {{http_response(200, std::string(size) + "\r\n" + completion + "\r\n0\r\n\r\n",
                        {{"Transfer-Encoding", "gzip, Chunked"}}, false)},
         answered},
        {{two_mib}, "error: HTTP 500: yyyy"},
        {{two_mib + "y"}, "error: AI response exceeded size limit"},
        // A reply that ends 10 bytes short of the cap, then 100 bytes more,
        // in pieces that cross both marks at once: what follows the reply is
        // not the reply, however the network cuts it.
        {{near_cap_head + std::string(2097152 - 10 - near_cap_head.size(), 'y') + std::string(100, 'z'), 5000,
          std::chrono::milliseconds(1)},
         "error: HTTP 500: yyyy"},
        {{"HTTP/1.1 200 OK\r\nX: y"}, "error: Incomplete HTTP response from AI provider"},
        {{""}, "error: Incomplete HTTP response from AI provider"},
        {{http_response(200, completion), 0, {}, HttpReply::End::truncate}, answered},
    };
    // Each case gets a fresh peer, reached as localhost so its certificate verifies. The reply's
    // first 60 bytes label a failing case.
    for (const auto& c : cases) {
        HttpsPeer peer("good", [&](const std::string&) { return c.reply; });
        auto answer = ask(peer.url("/v1", "localhost"));
        EXPECT_EQ(answer.substr(0, c.expect.size()), c.expect) << c.reply.bytes.substr(0, 60);
    }
}

TEST(ChatRelay, SendsTheExactRequest) {
    HttpsPeer peer("good", [](const std::string&) { return HttpReply{http_response(200, completion)}; });
    // The trailing slash in the URL and the spaces around the key are both dropped before the
    // request is built.
    EXPECT_EQ(ask(peer.url("/v1/", "localhost"), "  sk-test  "), answered);
    // The peer records each raw request it received, head and body together.
    ASSERT_EQ(peer.requests().size(), 1u);
    std::string body = R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":false,"temperature":0.2})";
    EXPECT_EQ(peer.requests()[0], "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost:" + std::to_string(peer.port()) +
                                      "\r\nUser-Agent: Olvam/1.0.0\r\nContent-Type: application/json\r\n"
                                      "Accept: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\nAuthorization: Bearer sk-test\r\n\r\n" + body);
    // A key with a line break is refused after connecting, and never shown.
    auto refused = ask(peer.url("/v1", "localhost"), "sk\nsecret");
    EXPECT_EQ(refused, "error: Invalid characters in API key");
}

TEST(ChatRelay, PlainLoopbackTlsChecksAndTimeOut) {
    // A peer with an empty certificate name speaks plain HTTP, reached here through the two
    // loopback names the parser allows.
    HttpsPeer plain("", [](const std::string&) { return HttpReply{http_response(200, completion)}; });
    EXPECT_EQ(ask("http://localhost:" + std::to_string(plain.port()) + "/v1"), answered);
    EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(plain.port())), answered);

    HttpsPeer wrong("wronghost", [](const std::string&) { return HttpReply{http_response(200, completion)}; });
    // This peer's certificate names another host, so verification fails during the handshake.
    EXPECT_EQ(ask(wrong.url("/v1", "localhost")),
              "error: TLS handshake failed for localhost: certificate verify failed: hostname mismatch");
    // Nothing is sent once the handshake has failed.
    EXPECT_TRUE(wrong.requests().empty());

    // A server that keeps the connection open: a reply with Content-Length
    // ends there, one without runs into the limit.
    struct Open {
        std::string reply;
        std::size_t drip_bytes;
        std::string expect;
    };
    const Open open_cases[] = {
        {http_response(200, completion), 0, answered},
        {http_response(200, completion), 5, answered}, // the head and the body in many reads
        {http_response(500, "<html>down</html>"), 0, "error: HTTP 500: <html>down</html>"},
        {http_response(200, "", {{"Content-Length", "0"}}, false), 0,
         "error: AI provider returned a response that is not valid JSON"},
    };
    // With keep_open the server never closes, so only Content-Length can end the body; the 10 s
    // limit caps how long a case can hang.
    for (const auto& c : open_cases) {
        HttpsPeer open("good", [&](const std::string&) {
            return HttpReply{c.reply, c.drip_bytes, std::chrono::milliseconds(c.drip_bytes ? 1 : 0),
                             HttpReply::End::keep_open};
        });
        EXPECT_EQ(ask(open.url("/v1", "localhost"), "", std::chrono::seconds(10)), c.expect) << c.reply;
    }
    // With no Content-Length and the connection held open, the read can only end at the time
    // limit.
    HttpsPeer open("good", [](const std::string&) {
        return HttpReply{http_response(200, completion, {}, false), 0, {}, HttpReply::End::keep_open};
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(open.url("/v1", "localhost"), "", std::chrono::milliseconds(300)), "error: AI request timed out");
    // The 1300 ms bound shows the 300 ms limit stops the request rather than waiting on the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
}

TEST(ChatRelay, PlainHttpToTheIpv6Loopback) {
    // The third argument binds the peer to the IPv6 loopback, so only the bracketed ::1 URL
    // reaches it.
    HttpsPeer peer("", [](const std::string&) { return HttpReply{http_response(200, completion)}; }, "::1");
    EXPECT_EQ(ask("http://[::1]:" + std::to_string(peer.port()) + "/v1"), answered);
    ASSERT_EQ(peer.requests().size(), 1u);
    // The Host line must carry the brackets and the port.
    EXPECT_NE(peer.requests()[0].find("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
}

TEST(ChatRelay, AgainstChatPeerPy) {
    testing::TempDir tmp;
    // ChatPeer logs requests to the given file. The TLS one is reached as localhost, the failing
    // one below over plain HTTP on 127.0.0.1.
    test::ChatPeer peer(tmp / "log.jsonl", "good");
    auto answer = ask("https://localhost:" + std::to_string(peer.port()) + "/v1");
    EXPECT_EQ(answer, R"({"content":"Try this:\n```bash\necho ai-ok\n```","reasoning":null,"model":"m1"})");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find(R"("model":"m1")"), std::string::npos);
    // The extra arguments make it answer 401 with a plain-text body, and that body becomes the
    // error text.
    test::ChatPeer failing(tmp / "log2.jsonl", "", {"--status", "401", "--reply", "Invalid key"});
    EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(failing.port()) + "/v1"), "error: HTTP 401: Invalid key");
}

} // namespace
} // namespace brackwen::online
