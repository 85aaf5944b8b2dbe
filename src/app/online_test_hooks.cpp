/*
 * Overrides the updater's settings from test environment variables: the manifest address, PEM
 * trust anchors that FTPS connections also get, and one time limit shared by check, download and
 * AI requests.
 */
#include "app/online_test_hooks.hpp"

#include "online/updater_state.hpp"
#include "transfer/ftp_driver.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brackwen {

void apply_online_test_hooks(shell::StateRegistry& states) {
    auto state = states.get<online::UpdaterState>();
    // `auto` makes this a copy, so nothing changes until set_settings at the end.
    auto settings = state->settings();
    if (const char* url = std::getenv("BRACKWEN_TEST_MANIFEST_URL")) settings.manifest_url = url;
    if (const char* anchors = std::getenv("BRACKWEN_TEST_TLS_ANCHORS")) {
        std::ifstream in(anchors);
        std::stringstream pem;
        pem << in.rdbuf();
        settings.anchors_pem = pem.str();
        // FTPS connects through the commands trust the same test CA.
        states.manage(std::make_shared<transfer::FtpsAnchors>(transfer::FtpsAnchors{pem.str()}));
    }
    if (const char* limit = std::getenv("BRACKWEN_TEST_ONLINE_LIMIT_MS")) {
        // Text that is not a number gives 0 here, so every limit becomes zero.
        std::chrono::milliseconds ms(std::strtoull(limit, nullptr, 10));
        settings.check_limit = settings.download_limit = settings.ai_limit = ms;
    }
    state->set_settings(std::move(settings));
}

} // namespace brackwen
