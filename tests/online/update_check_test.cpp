/*
 * Tests the update check. is_newer_version and parse_version compare release strings, and
 * parse_update_manifest reads the manifest JSON under strict field rules. build_check_result turns
 * a manifest into the answer for this platform, and check_for_update fetches the manifest from an
 * HTTPS peer within a time limit. The check helper runs it on a fresh TaskRunner and returns the
 * answer's JSON or "error: " plus the error chain.
 */
#include "core/error.hpp"
#include "online/run_task.hpp"
#include "online/update_check.hpp"
#include "peers/https_peer.hpp"

#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace brackwen::online {
namespace {

using test::HttpReply;
using test::HttpsPeer;
using test::http_response;

using testing::failure;

TEST(Versions, ComparesAsReleasesDo) {
    struct Case {
        const char* latest;
        bool newer;
    };
    // Against current 1.0.0, spaces and a leading v are ignored, and even VvV3 counts as newer.
    // Short forms such as 2 and 1.1 compare as releases. A pre-release of the same release is not
    // newer, but one of a later release is. Build metadata after + does not matter. Empty parts,
    // letters and 18446744073709551616 (2^64) all give false.
    const Case cases[] = {
        {" v2.0.0 ", true}, {"1.0.0", false},       {"0.9.9", false},         {"1.0.0-beta.1", false},
        {"1.0.1-beta.1", true}, {"2", true},        {"1.1", true},            {"1.0.0.9", false},
        {"", false},        {"1..2", false},        {"1.", false},            {"1.2.", false},
        {"1.0.0+build.5", false}, {"2.0.0+build", true}, {"VvV3", true},      {"+1", false},
        {"1.0.0.x.y", false}, {"a.b.c", false},     {"18446744073709551616", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version("1.0.0", c.latest), c.newer) << c.latest;
    // A release is newer than its own pre-release.
    EXPECT_TRUE(is_newer_version("1.0.0-rc.1", "1.0.0"));
    EXPECT_FALSE(is_newer_version("1.0.0-rc.1", "1.0.0-rc.2")); // pre-releases are never compared
    auto v = parse_version("v1.2.3-beta+meta");
    ASSERT_TRUE(v);
    // A + that comes after the hyphen stays part of the pre-release text.
    EXPECT_EQ(v->pre_release, "beta+meta");
}

TEST(Manifest, ReadsStrictly) {
    // Unknown fields are skipped, even one that repeats a key inside, and missing optional fields
    // take their defaults.
    auto m = parse_update_manifest(R"({"version":"v2.0.0","platforms":{"windows-x86_64":{"url":"https://a/x.exe"}},
        "extra":{"version":1,"version":2}})");
    EXPECT_EQ(m.version, "v2.0.0");
    EXPECT_EQ(m.notes, "");
    EXPECT_FALSE(m.mandatory);
    EXPECT_EQ(m.platforms.at("windows-x86_64").sha256, std::nullopt);
    // A platform given twice: the last one counts.
    auto twice = parse_update_manifest(R"({"version":"1","platforms":{"p":{"url":"a"},"p":{"url":"b"}}})");
    EXPECT_EQ(twice.platforms.at("p").url, "b");

    struct Bad {
        std::string text, error;
    };
    const std::string prefix = "Invalid update manifest JSON: ";
    // A repeated known field is refused at both levels, and null is refused wherever a string is
    // expected.
    const Bad bad[] = {
        {R"({"notes":"x"})", "missing field `version`"},
        {R"({"version":"1","version":"2"})", "duplicate field `version`"},
        {R"({"version":"1","platforms":{"p":{"url":"a","url":"b"}}})", "duplicate field `url`"},
        {R"({"version":"1","platforms":{"p":{"sha256":null}}})", "missing field `url`"},
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"({"version":"1","notes":null})", "invalid type: null, expected a string"},
        {R"({"version":"1","mandatory":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"version":"1","platforms":[]})", "invalid type: sequence, expected a map"},
        {R"([1])", "invalid type: sequence, expected struct UpdateManifest"},
    };
    for (const auto& c : bad) EXPECT_EQ(failure([&] { parse_update_manifest(c.text); }), prefix + c.error) << c.text;
    // Text after the object fails to parse; only the start of the message is checked.
    EXPECT_EQ(failure([] { parse_update_manifest(R"({"version":"1"} x)"); }).rfind(prefix + "parse error", 0), 0u);
}

TEST(Manifest, BuildsTheAnswer) {
    UpdateManifest m;
    m.version = "  v2.0.0 ";
    m.homepage = "http://insecure.example/";
    // The URL and hash are trimmed and the hash comes back lower-case, while an http homepage
    // becomes null.
    m.platforms["linux-x86_64"] = {"  https://dl.example/setup.exe  ", " " + std::string(64, 'A') + " "};
    // Another platform's entry is never what this one downloads.
    m.platforms["windows-x86_64"] = {"https://dl.example/other.exe", std::string(64, 'b')};
    auto r = build_check_result(m, "https://u.example/latest.json");
    EXPECT_EQ(write_json(r),
              R"({"hasUpdate":true,"currentVersion":"1.0.0","latestVersion":"2.0.0","pubDate":null,"mandatory":false,)"
              R"("notes":"","notesEn":null,"downloadUrl":"https://dl.example/setup.exe","sha256":")" +
                  std::string(64, 'a') +
                  R"(","homepage":null,"platformKey":"linux-x86_64","manifestUrl":"https://u.example/latest.json"})");
    // With an http or malformed URL paired with a short or non-hex hash, neither the URL nor the
    // hash reaches the answer.
    for (auto [url, sha] : {std::pair{"http://dl.example/x", std::string(63, 'a')},
                            std::pair{"https:/", std::string(63, 'a') + "g"}}) {
        m.platforms["linux-x86_64"] = {url, sha};
        auto bad = build_check_result(m, "u");
        EXPECT_EQ(bad.download_url, std::nullopt) << url;
        EXPECT_EQ(bad.sha256, std::nullopt) << sha;
    }
    m.platforms.erase("linux-x86_64");
    m.homepage = "https://home.example/";
    // With no entry for this platform there is still an update but no download, and an https
    // homepage is kept.
    auto none = build_check_result(m, "u");
    EXPECT_TRUE(none.has_update);
    EXPECT_EQ(none.download_url, std::nullopt);
    EXPECT_EQ(none.homepage, "https://home.example/");
}

std::string check(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(12)) {
    testing::TaskRunner runner;
    try {
        return write_json(runner.run(check_for_update(url, test::test_ca().ca_pem(), limit)));
    } catch (const Error& e) {
        return "error: " + e.full_chain();
    }
}

TEST(UpdateCheck, AgainstAPeer) {
    std::string manifest = R"({"version":"1.0.0"})";
    // The body is padded to exactly 262144 bytes, the largest size accepted; one more byte is
    // refused.
    std::string padded = manifest + std::string(262144 - manifest.size(), ' ');
    struct Case {
        HttpReply reply;
        std::string expect; // the answer's latestVersion, or the error
    };
    // Chunk sizes are hex, so chunks of 5 and 0x11 = 17 bytes join into one manifest. A 9-byte
    // chunk cut off after 5 bytes fails. A declared length of 100 with only 6 bytes before the
    // close gives a body that fails as JSON.
    const Case cases[] = {
        {{http_response(200, padded)}, "1.0.0"},
        {{http_response(200, padded + " ")}, "error: Update manifest exceeds size limit"},
        {{http_response(404, "nope")}, "error: Update server returned HTTP 404"},
        {{http_response(200, "5\r\n{\"ver\r\n11\r\nsion\":\"3.0.0-rc\"}\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}},
                        false)},
         "3.0.0-rc"},
        {{http_response(200, "9\r\n{\"ver", {{"Transfer-Encoding", "chunked"}}, false)},
         "error: Truncated chunked body"},
        // A close without close_notify ends the body; the JSON check follows.
        {{http_response(200, manifest), 0, {}, HttpReply::End::truncate}, "1.0.0"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"vers", 0, {}, HttpReply::End::truncate},
         "error: Invalid update manifest JSON: parse error"},
    };
    for (const auto& c : cases) {
        HttpsPeer peer("good", [&](const std::string&) { return c.reply; });
        auto answer = check(peer.url("/latest.json"));
        // Errors are checked by prefix, and answers by their latestVersion field.
        if (c.expect.starts_with("error: "))
            EXPECT_EQ(answer.substr(0, c.expect.size()), c.expect);
        else
            EXPECT_NE(answer.find("\"latestVersion\":\"" + c.expect + "\""), std::string::npos) << answer;
    }
}

TEST(UpdateCheck, TimesOutAndLetsGo) {
    HttpsPeer slow("good", [](const std::string&) {
        // One byte every 200 ms against a 300 ms limit. The error names the host from the URL, and
        // the call returns within 1300 ms instead of waiting out the body.
        return HttpReply{http_response(200, R"({"version":"2.0.0"})"), 1, std::chrono::milliseconds(200)};
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(slow.url("/latest.json"), std::chrono::milliseconds(300)), "error: Timed out checking 127.0.0.1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
}

} // namespace
} // namespace brackwen::online
