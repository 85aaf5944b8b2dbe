#include "storage/host_store.hpp"
#include "profile_import/fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brackwen::profile_import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;


std::string line_of(const std::string& out, int call) {
    auto at = out.find("{\"call\":" + std::to_string(call) + ",");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

// The real harness: queued dialog answers, a preview of four formats, the
// confirmation by the preview's token, and the library listing. A call from
// another window is refused before any dialog opens: it takes no answer.
TEST(ImportHarnessTest, PreviewConfirmAndList) {
    TempDir data;
    auto files = "[\"" + (fixtures / "sessions.reg").string() + "\",\"" + (fixtures / "bastion.xsh").string() +
                 "\",\"" + (fixtures / "ec2.json").string() + "\",\"" + (fixtures / "ssh_config").string() + "\"]";
    auto out = testing::run_ipc({"--script"}, {{"XDG_DATA_HOME", data.path().string()}, {"USER", "tester"}},
                                R"({"cmd":"preview_profile_import","args":{},"window":"other"}
{"dialog":)" + files + R"(}
{"cmd":"preview_profile_import","args":{}}
{"cmd":"confirm_profile_import","args":{"token":"$2.token"},"window":"other"}
{"cmd":"confirm_profile_import","args":{"token":"$2.token"}}
{"cmd":"confirm_profile_import","args":{"token":"$2.token"}}
{"cmd":"list_hosts","args":{}}
{"dialog":null}
{"cmd":"preview_profile_import","args":{}}
{"dialog":{"uri":"sftp://host/sessions.reg"}}
{"cmd":"preview_profile_import","args":{}}
{"dialog":)" + files + R"(}
{"cmd":"preview_profile_import","args":{}}
)");
    // Refused calls make the exit code 1; every call must still have answered.
    ASSERT_EQ(out.exit_code, 1) << out.out << out.err;
    ASSERT_FALSE(line_of(out.out, 9).empty()) << out.out << out.err;
    EXPECT_EQ(line_of(out.out, 1), R"({"call":1,"err":"Host imports are available in the main window only"})");
    auto preview = json::Value::parse(line_of(out.out, 2))["ok"];
    ASSERT_TRUE(preview.is_object()) << out.out;
    EXPECT_EQ(preview["ready"], 8);
    EXPECT_EQ(preview["omitted"], 3 + 2); // three PuTTY sessions and two AWS instances skipped
    EXPECT_EQ(preview["files"], json::Value::array());
    std::string hosts;
    for (const auto& h : preview["hosts"])
        hosts += h["label"].get<std::string>() + "/" + h["format"].get<std::string>() + "/" +
                 h["status"].get<std::string>() + " ";
    EXPECT_EQ(hosts, "web server/putty/ready db/putty/ready bastion/xshell/ready api-1/cloudAws/ready "
                     "i-0stopped/cloudAws/ready i-0v6/cloudAws/ready app/openSsh/ready gate/openSsh/ready ");
    // Keys in their declared order, as printed.
    EXPECT_NE(line_of(out.out, 2).find(
                  R"({"label":"app","host":"app.internal","port":2222,"username":"deploy","proxyJump":"gate","format":"openSsh","status":"ready"})"),
              std::string::npos);
    EXPECT_EQ(line_of(out.out, 2).find(R"({"call":2,"ok":{"token":")"), 0u);

    EXPECT_EQ(line_of(out.out, 3), R"({"call":3,"err":"Host imports are available in the main window only"})");
    EXPECT_EQ(line_of(out.out, 4), R"({"call":4,"ok":{"imported":8,"skipped":5}})");
    EXPECT_EQ(line_of(out.out, 5), R"({"call":5,"err":"Preview the import again"})");

    auto listed = json::Value::parse(line_of(out.out, 6))["ok"];
    std::map<std::string, int> groups;
    for (const auto& h : listed) ++groups[h["group"].get<std::string>()];
    EXPECT_EQ(groups, (std::map<std::string, int>{{"AWS", 3}, {"OpenSSH", 2}, {"PuTTY", 2}, {"Xshell", 1}}));

    EXPECT_EQ(line_of(out.out, 7), R"({"call":7,"ok":null})");
    EXPECT_EQ(line_of(out.out, 8), R"({"call":8,"err":"Expected a local session file"})");
    // Everything is saved now: nothing is ready and the token is null.
    auto again = json::Value::parse(line_of(out.out, 9))["ok"];
    EXPECT_TRUE(again["token"].is_null());
    EXPECT_EQ(again["ready"], 0);
    for (const auto& h : again["hosts"]) EXPECT_EQ(h["status"], "existing") << h.dump();
}

} // namespace
} // namespace brackwen::profile_import
