// The fuzz targets' seeds, replayed in the normal build (and under ASan and
// UBSan in the sanitizer build): a seed that once found a fault keeps
// guarding against it.

#include "fuzz/fuzz_targets.hpp"
#include "fuzz/server_input_targets.hpp"
#include "fuzz/vault_tools_targets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace brackwen::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzSeedsTest, EveryTargetTakesItsSeeds) {
    // Seeds and fixtures are read from under BRACKWEN_SOURCE_DIR, so the test finds them
    // regardless of the working directory.
    const fs::path seeds = fs::path(BRACKWEN_SOURCE_DIR) / "tests/fuzz/seeds";
    const fs::path fixtures = fs::path(BRACKWEN_SOURCE_DIR) / "tests/fixtures/profile_import";
    // Each entry gives a folder name under seeds, the body to run, and extra profile-import
    // fixture files fed to the same body.
    struct Target {
        const char* name;
        void (*run)(std::string_view);
        std::vector<const char*> fixtures;
    } targets[] = {
        {"session_text", session_text, {"sessions.reg", "bastion.xsh"}},
        {"putty_reg", putty_reg, {"sessions.reg", "legacy.reg"}},
        {"xshell", xshell, {"bastion.xsh", "plain.xsh"}},
        {"cloud_json", cloud_json, {"ec2.json", "azure.json", "droplets.json"}},
        {"host_address", host_address, {}},
        {"workspace_envelope", workspace_envelope, {}},
        {"ssh_config", ssh_config, {}},
        {"host_pattern", host_pattern, {}},
        {"backup_envelope", backup_envelope, {}},
        {"backup_payload", backup_payload, {}},
        {"ftp_listing", ftp_listing, {}},
        {"ftp_whole_listing", ftp_whole_listing, {}},
        {"ftp_pasv_pwd", ftp_pasv_pwd, {}},
        {"ftp_reply_reader", ftp_reply_reader, {}},
        {"sftp_stream", sftp_stream, {}},
        {"http_response", http_response, {}},
        {"update_manifest", update_manifest, {}},
        {"update_redirect", update_redirect, {}},
        {"ai_reply", ai_reply, {}},
        {"ai_reply_stream", ai_reply_stream, {}},
        {"server_metrics", server_metrics, {}},
        {"tmux_listing", tmux_listing, {}},
        {"host_certificate", host_certificate, {}},
    };
    for (const auto& t : targets) {
        std::size_t replayed = 0;
        // directory_iterator throws if the target's seed folder is missing, so every target listed
        // here needs one.
        for (const auto& e : fs::directory_iterator(seeds / t.name)) {
            t.run(testing::read_file(e.path()));
            ++replayed;
        }
        // Real exported session files serve as extra inputs for the readers that parse them.
        for (const char* f : t.fixtures) {
            t.run(testing::read_file(fixtures / f));
            ++replayed;
        }
        // A target with no seed files and no fixtures would pass without running, so at least one
        // input must be replayed.
        EXPECT_GT(replayed, 0u) << t.name;
    }
}

} // namespace
} // namespace brackwen::fuzz
