// The three online commands through the real router (brackwen-ipc) against
// loopback peers with a test CA, a recording xdg-open first in PATH and a
// download folder whose name a shell would misread.

#include "core/text.hpp"
#include "online/installer_download.hpp"
#include "peers/https_peer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brackwen::testing {
namespace {

using test::HttpReply;
using test::HttpsPeer;
using test::http_response;

// Lowercase hex of the SHA-256 digest. The manifest advertises this as the installer's checksum.
std::string sha256_hex(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return hex_lower(md);
}

class OnlineIpc : public ::testing::Test {
protected:
    void SetUp() override {
        // The download folder name holds spaces, single and double quotes and a $(touch pwned)
        // substitution. Any shell reading of the path would create a pwned file, which the test
        // looks for later.
        downloads = tmp.path() / "My Downloads 'it''s' \"$(touch pwned)\"";
        std::filesystem::create_directories(downloads);
        std::filesystem::create_directories(tmp / "bin");
        // The fake xdg-open appends each of its arguments on its own line to $XDG_OPEN_RECORD and
        // exits 0, so the test can read back what was opened.
        write_file(tmp / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$XDG_OPEN_RECORD\"\nexit 0\n");
        ::chmod((tmp / "bin" / "xdg-open").c_str(), 0755);
        // PATH puts tmp/bin first, so the fake xdg-open is found before any other. The test CA's
        // file is passed as BRACKWEN_TEST_TLS_ANCHORS.
        env = {{"XDG_DATA_HOME", (tmp / "data").string()},
               {"XDG_DOWNLOAD_DIR", downloads.string()},
               {"XDG_OPEN_RECORD", (tmp / "opened").string()},
               {"PATH", (tmp / "bin").string() + ":" + std::getenv("PATH")},
               {"BRACKWEN_TEST_TLS_ANCHORS", test::test_ca().ca().string()}};
    }

    // Each printed line as JSON.
    std::vector<nlohmann::json> script(const std::string& lines, std::map<std::string, std::string> extra = {}) {
        // The extra variables override the fixture's ones for this run only; env itself is copied,
        // not changed.
        auto e = env;
        for (auto& [k, v] : extra) e[k] = v;
        auto r = run_ipc({"--script"}, e, lines);
        std::vector<nlohmann::json> out;
        std::size_t start = 0;
        // Each newline-ended line of stdout is parsed on its own as JSON.
        while (start < r.out.size()) {
            auto end = r.out.find('\n', start);
            out.push_back(nlohmann::json::parse(r.out.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }

    TempDir tmp;
    std::filesystem::path downloads;
    std::map<std::string, std::string> env;
};

TEST_F(OnlineIpc, CheckDownloadVerifyAndLaunch) {
    // A 300 KiB installer body, which must arrive byte for byte in the downloads folder.
    std::string installer(300 * 1024, 'i');
    HttpsPeer peer("good", [&](const std::string&) { return HttpReply{http_response(200, installer), 16384}; });
    std::string dl = "https://localhost:" + std::to_string(peer.port()) + "/dl/Setup.exe";
    // The manifest lists dl and its true digest under linux-x86_64, with version "v2.1.0". The
    // check is expected to report this as "2.1.0".
    HttpsPeer manifest("good", [&](const std::string&) {
        nlohmann::json m = {{"version", "v2.1.0"},
                            {"platforms", {{"linux-x86_64", {{"url", dl}, {"sha256", sha256_hex(installer)}}}}}};
        return HttpReply{http_response(200, m.dump())};
    });
    env["BRACKWEN_TEST_MANIFEST_URL"] = manifest.url("/latest.json", "localhost");

    // Call 1 is the check. Calls 2 to 4 are refused downloads: one from another window, one for a
    // URL the check never named, and one with a null checksum. Call 5 is the real download.
    // $1.downloadUrl and $1.sha256 take fields from call 1's answer.
    auto lines = script(R"({"cmd":"check_for_update"}
{"cmd":"download_and_launch_update","args":{"url":"$1.downloadUrl","expectedSha256":"$1.sha256","onProgress":"__CHANNEL__:7"},"window":"other"}
{"cmd":"download_and_launch_update","args":{"url":"https://localhost:1/other.exe","expectedSha256":"$1.sha256","onProgress":"__CHANNEL__:7"}}
{"cmd":"download_and_launch_update","args":{"url":"$1.downloadUrl","expectedSha256":null,"onProgress":"__CHANNEL__:7"}}
{"cmd":"download_and_launch_update","args":{"url":"$1.downloadUrl","expectedSha256":"$1.sha256","onProgress":"__CHANNEL__:7"}}
)");
    // Five answers plus at least one progress message on channel 7 make six or more lines.
    ASSERT_GE(lines.size(), 6u);
    auto& check = lines[0]["ok"];
    EXPECT_EQ(check["hasUpdate"], true);
    EXPECT_EQ(check["latestVersion"], "2.1.0");
    EXPECT_EQ(check["downloadUrl"], dl);
    EXPECT_EQ(check["platformKey"], "linux-x86_64");
    EXPECT_EQ(lines[1]["err"], "Updates are available in the main window only");
    EXPECT_EQ(lines[2]["err"], "Only the installer named by the last update check can be downloaded");
    EXPECT_EQ(lines[3]["err"], "The installer's SHA-256 must match the last update check");

    auto path = (downloads / "Setup.exe").string();
    // Progress arrives only for call 5, after the first four answers. That puts its first message
    // at lines[4] and the answer last.
    EXPECT_EQ(lines.back(), (nlohmann::json{{"call", 5}, {"ok", path}}));
    EXPECT_EQ(lines[4]["message"], nlohmann::json::parse(
                                       R"({"downloadedBytes":0,"totalBytes":null,"percent":0,"stage":"connecting"})"));
    // The progress message just before the answer reports the launching stage.
    EXPECT_EQ(lines[lines.size() - 2]["message"]["stage"], "launching");
    EXPECT_EQ(read_file(path), installer);
    // xdg-open received the path as one argument, once, with its quotes and $(...) intact.
    EXPECT_EQ(read_file(tmp / "opened"), path + "\n");
    // No pwned file exists in tmp or in the working directory.
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(OnlineIpc, BadCertificatesFailWhateverTheEnvironmentSays) {
    // An OpenSSL config that lowers the minimum protocol to TLS 1.0 and the cipher security level
    // to 0, and names the self-signed certificate as a CA file. It is loaded through OPENSSL_CONF.
    write_file(tmp / "permissive.cnf", "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
                                       "[weak]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n"
                                       "VerifyCAFile = " + test::test_ca().cert("selfsigned").string() + "\n");
    // Variables that could loosen or redirect TLS: the config above, CA file and directory
    // overrides pointing at test material, and both proxy spellings aimed at port 9 on loopback.
    std::map<std::string, std::string> hostile = {{"OPENSSL_CONF", (tmp / "permissive.cnf").string()},
                                                  {"SSL_CERT_FILE", test::test_ca().cert("selfsigned").string()},
                                                  {"SSL_CERT_DIR", test::test_ca().dir.string()},
                                                  {"https_proxy", "http://127.0.0.1:9"},
                                                  {"HTTPS_PROXY", "http://127.0.0.1:9"}};
    // Each of the five named test certificates must fail with a certificate verification error.
    for (const char* cert : {"selfsigned", "rsa1024", "sha1", "expired", "cnonly"}) {
        HttpsPeer peer(cert, [](const std::string&) { return HttpReply{http_response(200, R"({"version":"9"})")}; });
        hostile["BRACKWEN_TEST_MANIFEST_URL"] = peer.url("/latest.json", "localhost");
        auto lines = script("{\"cmd\":\"check_for_update\"}\n", hostile);
        ASSERT_EQ(lines.size(), 1u) << cert;
        EXPECT_EQ(lines[0]["err"].get<std::string>().rfind("TLS handshake failed for localhost: certificate verify failed: ", 0),
                  0u)
            << cert << " " << lines[0].dump();
        // The peer records no request, so nothing was sent after the failed handshake.
        EXPECT_TRUE(peer.requests().empty()) << cert;
    }
    // A raw HTTP/1.0 reply whose 15-byte body is {"version":"9"}, served as the file m by the
    // OpenSSL servers below.
    write_file(tmp / "m", "HTTP/1.0 200 ok\r\nContent-Length: 15\r\n\r\n{\"version\":\"9\"}");
    // A server limited to TLS 1.1 with security level 0 ciphers must still fail the handshake.
    test::OpenSslHttpServer old(tmp.path(), "good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    hostile["BRACKWEN_TEST_MANIFEST_URL"] = "https://localhost:" + std::to_string(old.port()) + "/m";
    auto lines = script("{\"cmd\":\"check_for_update\"}\n", hostile);
    EXPECT_EQ(lines[0]["err"].get<std::string>().rfind("TLS handshake failed for localhost: ", 0), 0u) << lines[0].dump();
    // The same server over TLS 1.2 is fine.
    test::OpenSslHttpServer sound(tmp.path(), "good", {"-tls1_2"});
    hostile["BRACKWEN_TEST_MANIFEST_URL"] = "https://localhost:" + std::to_string(sound.port()) + "/m";
    lines = script("{\"cmd\":\"check_for_update\"}\n", hostile);
    // Getting "9" back shows the same hostile variables, proxies included, do not stop an ordinary
    // TLS 1.2 check.
    EXPECT_EQ(lines[0]["ok"]["latestVersion"], "9") << lines[0].dump();
}

TEST_F(OnlineIpc, AiChatThroughTheRouter) {
    test::ChatPeer peer(tmp / "chat.jsonl");
    // Plain http on loopback, sent with an empty apiKey.
    std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1";
    // The first message has an extra key, and the second is a [role, content] pair. Both are
    // accepted, as the single recorded request shows.
    auto lines = script(R"({"cmd":"ai_chat_completion","args":{"baseUrl":")" + base +
                        R"(","apiKey":"","model":"m","messages":[{"role":"user","content":"hi","extra":1},["user","again"]]}}
{"cmd":"ai_chat_completion","args":{"baseUrl":")" + base + R"(","apiKey":"","model":"  ","messages":[]}}
{"cmd":"ai_chat_completion","args":{"baseUrl":")" + base + R"(","apiKey":"","model":"m","messages":[{"role":"user"}]}}
)");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["ok"]["content"], "Try this:\n```bash\necho ai-ok\n```");
    // A whitespace-only model is refused as empty, and a message without content fails argument
    // parsing.
    EXPECT_EQ(lines[1]["err"], "Model name cannot be empty");
    EXPECT_EQ(lines[2]["err"],
              "invalid args `messages` for command `ai_chat_completion`: missing field `content`");
    // Only the first call reached the peer, so both refusals came before any request was sent.
    ASSERT_EQ(peer.requests().size(), 1u);
    // The pair form was sent as an object with content and role, keys in alphabetical order.
    EXPECT_NE(peer.requests()[0].find(R"({"content":"again","role":"user"})"), std::string::npos);
}

} // namespace
} // namespace brackwen::testing
