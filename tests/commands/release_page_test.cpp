// "Download Page": a new window the page asks for leaves the program only for
// the home page of the last successful update check, checked here through the
// real router against a loopback update server with the test CA.

#include "commands/release_page.hpp"
#include "online/updater_state.hpp"
#include "peers/https_peer.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpsPeer;
using test::http_response;

class ReleasePage : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = app.app.states().get<online::UpdaterState>();
        auto settings = state->settings();
        settings.manifest_url = peer.url("/latest.json", "localhost");
        settings.anchors_pem = test::test_ca().ca_pem();
        state->set_settings(settings);
    }

    void serve(nlohmann::json manifest) {
        std::lock_guard lock(mutex);
        status = 200;
        body = manifest.dump();
    }
    void check() { ASSERT_TRUE(app.call("check_for_update", "{}").ok); }

    // What the desktop was asked to open for `uri`; nothing when refused.
    std::optional<std::string> request(std::string_view uri) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        if (!open_release_page(app.app, uri, [done](const std::string& page) { done->set_value(page); }))
            return std::nullopt;
        if (future.wait_for(10s) != std::future_status::ready) return "<never opened>";
        return future.get();
    }

    std::mutex mutex;
    int status = 200;
    std::string body;
    HttpsPeer peer{"good", [this](const std::string&) {
                       std::lock_guard lock(mutex);
                       return HttpReply{http_response(status, body)};
                   }};
    testing::AppHarness app;
};

TEST_F(ReleasePage, OnlyTheCheckedHomePageIsOpened) {
    const std::string home = "https://Releases.Example.com/brackwen/2.0?from=app#notes";
    EXPECT_EQ(request(home), std::nullopt) << "nothing before a check";

    serve({{"version", "2.0.0"}, {"homepage", home}});
    check();
    struct Case {
        std::string uri;
        bool opened;
    };
    // WebKit reports its canonical form: lower-case host, no default port.
    const Case cases[] = {
        {home, true},
        {"https://releases.example.com/brackwen/2.0?from=app#notes", true},
        {"https://releases.example.com:443/brackwen/2.0?from=app#notes", true},
        {"https://releases.example.com/brackwen/2.0?from=app", false},
        {"https://releases.example.com/brackwen/2.0?from=app#notes2", false},
        {"https://releases.example.com/Brackwen/2.0?from=app#notes", false},
        {"https://releases.example.com/brackwen/2.0/?from=app#notes", false},
        {"https://releases.example.com:8443/brackwen/2.0?from=app#notes", false},
        {"http://releases.example.com/brackwen/2.0?from=app#notes", false},
        {"https://releases.example.com.evil.test/brackwen/2.0?from=app#notes", false},
        {"https://user@releases.example.com/brackwen/2.0?from=app#notes", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto opened = request(c.uri);
        EXPECT_EQ(opened.has_value(), c.opened) << c.uri;
        // The desktop gets the address the check gave, never the page's text.
        if (opened) {
            EXPECT_EQ(*opened, home) << c.uri;
        }
    }
}

TEST_F(ReleasePage, TheLastSuccessfulCheckDecides) {
    serve({{"version", "2.0.0"}, {"homepage", "https://example.com"}});
    check();
    EXPECT_EQ(request("https://example.com/"), "https://example.com") << "an empty path reads as /";

    // A failed check changes nothing.
    {
        std::lock_guard lock(mutex);
        status = 503;
    }
    EXPECT_FALSE(app.call("check_for_update", "{}").ok);
    EXPECT_EQ(request("https://example.com/"), "https://example.com");

    // A later check without a home page, or with one that is not HTTPS, leaves none.
    for (auto manifest : {nlohmann::json{{"version", "2.0.1"}},
                          nlohmann::json{{"version", "2.0.1"}, {"homepage", "http://example.com/"}},
                          nlohmann::json{{"version", "2.0.1"}, {"homepage", nullptr}}}) {
        serve({{"version", "2.0.0"}, {"homepage", "https://example.com"}});
        check();
        serve(manifest);
        check();
        EXPECT_EQ(request("https://example.com/"), std::nullopt) << manifest.dump();
        EXPECT_EQ(request("http://example.com/"), std::nullopt) << manifest.dump();
    }
}

} // namespace
} // namespace brackwen
