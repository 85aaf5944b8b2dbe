// FTP and FTPS through the real router (brackwen-ipc --script) against
// vsftpd in its three modes, on both loopbacks, with the test CA handed in.

#include "peers/ftp_peers.hpp"
#include "peers/https_peer.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"
#include "support/temp_dir.hpp"
#include "transfer/remote_path.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace brackwen::testing {
namespace {

namespace fs = std::filesystem;
// Every step of the script below is built by this function and joined into one text; later steps
// name the connection as "$1.connId" rather than a real id.
constexpr auto* call = &brackwen::testing::script_call;
using test::FtpTls;
using test::VsftpdPeer;

// tls picks the vsftpd mode and whether the script says "ftp" or "ftps"; listen is the address
// vsftpd binds, and host is what the client dials, so the explicit V4 case dials "localhost" and
// the V6 case binds "::1" but dials "[::1]".
struct Mode {
    FtpTls tls;
    const char* listen;
    const char* host;
};

// The fixture holds no state; each run gets one Mode from INSTANTIATE_TEST_SUITE_P below.
class FtpIpc : public ::testing::TestWithParam<Mode> {};

TEST_P(FtpIpc, ConnectBrowseCopyCancelAndDelete) {
    auto mode = GetParam();
    TempDir root, local, data;
    VsftpdPeer peer(root.path(), mode.tls, mode.listen);
    // The 300001-byte size comes back in the first listing as "up.bin:300001", which shows the
    // upload finished before that listing ran.
    auto payload = random_bytes(300001, 11);
    write_file(local / "up.bin", payload);
    // This upload is 64 MiB, so the cancel sent right after its start is expected to find it still
    // running; channel 3 must end "cancelled".
    write_file(local / "big.bin", std::string(64 * 1024 * 1024, 'b'));

    // The password is null and ftpsImplicit is true only in implicit mode, so every mode uses the
    // same anonymous login.
    nlohmann::json quick = {{"protocol", mode.tls == FtpTls::none ? "ftp" : "ftps"},
                            {"host", mode.host},
                            {"port", peer.port()},
                            {"username", "anonymous"},
                            {"authType", "password"},
                            {"password", nullptr},
                            {"ftpsImplicit", mode.tls == FtpTls::implicit_tls}};
    // The channel number ties this task's progress messages to one key of the channels map built
    // from the output.
    auto transfer = [&](const char* id, const char* dir, const fs::path& l, const std::string& r, int channel) {
        return call("start_transfer", {{"connId", "$1.connId"},
                                       {"taskId", id},
                                       {"direction", dir},
                                       {"localPath", l.string()},
                                       {"remotePath", r},
                                       {"onProgress", "__CHANNEL__:" + std::to_string(channel)}});
    };
    // vsftpd as its launching user serves its folder without a chroot.
    const std::string base = root.path().string();
    // Each call yields one answer in order, and wait_for lines yield none, so the indices are:
    // connect 0, mkdir 1, upload 2, listing 3, rename 4, download 5, listing 6, big upload 7,
    // cancel 8, delete 9, listing 10, chmod 11, disconnect 12.
    std::string script = call("connect_remote_files", {{"quickConfig", quick}}) +
                         call("remote_mkdir", {{"connId", "$1.connId"}, {"path", (base + "/d")}}) +
                         transfer("up", "upload", local / "up.bin", (base + "/d/up.bin"), 1) +
                         // Once the upload holds the connection, the listing queues behind it.
                         R"({"wait_for":"{\"channel\":1,"})" "\n" +
                         call("list_remote_dir", {{"connId", "$1.connId"}, {"path", (base + "/d")}}) +
                         call("remote_rename", {{"connId", "$1.connId"}, {"oldPath", (base + "/d/up.bin")}, {"newPath", (base + "/d/m.bin")}}) +
                         transfer("down", "download", local / "down.bin", (base + "/d/m.bin"), 2) +
                         call("list_remote_dir", {{"connId", "$1.connId"}, {"path", base}}) +
                         transfer("big", "upload", local / "big.bin", (base + "/d/big.bin"), 3) +
                         call("cancel_transfer", {{"taskId", "big"}}) +
                         R"({"wait_for":"\"status\":\"cancelled\""})" "\n" +
                         call("remote_delete", {{"connId", "$1.connId"}, {"path", (base + "/d")}, {"isDir", true}}) +
                         call("list_remote_dir", {{"connId", "$1.connId"}, {"path", base}}) +
                         call("remote_chmod", {{"connId", "$1.connId"}, {"path", base}, {"mode", 420}}) +
                         call("disconnect_remote_files", {{"connId", "$1.connId"}});
    // HOME and XDG_DATA_HOME point at a scratch folder so the run keeps no state between modes;
    // the anchors variable hands in the test CA for the FTPS modes.
    auto r = run_ipc({"--script"},
                     {{"XDG_DATA_HOME", data.path().string()},
                      {"HOME", data.path().string()},
                      {"BRACKWEN_TEST_TLS_ANCHORS", test::test_ca().ca().string()}},
                     script);
    std::vector<nlohmann::json> answers;
    std::map<int, std::vector<nlohmann::json>> channels;
    std::istringstream in(r.out);
    std::string line;
    // A line with "channel" is a progress message, and one with "ok" or "err" is an answer; any
    // other line is dropped. A line that is not JSON makes parse throw and fails the test.
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        if (j.contains("channel"))
            channels[j["channel"].get<int>()].push_back(j["message"]);
        else if (j.contains("ok") || j.contains("err"))
            answers.push_back(j);
    }
    // The chmod's refusal is the one failed call (a signal shows as 128 + its number).
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Thirteen answers, one per call in the script; the two wait_for lines add none.
    ASSERT_EQ(answers.size(), 13u) << r.out << r.err;
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
    EXPECT_EQ(answers[0]["ok"]["initialDir"], root.path().string());
    // Each entry becomes "name/" for a folder or "name:size" for a file, e.g. "up.bin:300001" or
    // "d/".
    auto names = [](const nlohmann::json& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing)
            out.push_back(e["name"].get<std::string>() +
                          (e["isDir"].get<bool>() ? "/" : ":" + std::to_string(e["size"].get<std::uint64_t>())));
        return out;
    };
    EXPECT_EQ(names(answers[3]["ok"]), std::vector<std::string>{"up.bin:300001"}) << answers[3];
    // These are mkdir, both upload starts, rename, the download start, cancel, delete and
    // disconnect, each answering with a null ok.
    for (std::size_t i : {1u, 2u, 4u, 5u, 7u, 8u, 9u, 12u}) EXPECT_EQ(answers[i]["ok"], nullptr) << answers[i];
    // After the rename, base holds only the folder d.
    EXPECT_EQ(names(answers[6]["ok"]), std::vector<std::string>{"d/"}) << answers[6];
    // The folder was deleted as a tree, still holding m.bin and whatever part of big.bin arrived,
    // so base lists empty.
    EXPECT_TRUE(answers[10]["ok"].empty()) << answers[10];
    EXPECT_EQ(answers[11]["err"], "Changing permissions (chmod) is only supported over SFTP");
    EXPECT_EQ(channels[1].back()["status"], "completed");
    EXPECT_EQ(channels[2].back()["status"], "completed");
    EXPECT_EQ(channels[3].back()["status"], "cancelled");
    // The download read m.bin, so matching the payload proves the upload and the rename kept every
    // byte.
    EXPECT_EQ(read_file(local / "down.bin"), payload);
    EXPECT_FALSE(fs::exists(root / "d"));
    std::vector<std::string> left;
    // Only the three files the test wrote or downloaded may remain, so neither the cancelled
    // upload nor the download leaves an extra file in the local folder.
    for (const auto& e : fs::directory_iterator(local.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "down.bin", "up.bin"}));
}

// The page's round trip: a listed path, handed back through the commands,
// reaches its own file; the escaped one crosses JSON as "\u0000E9".
TEST(FtpIpcNames, ListedPathsComeBackToTheirOwnFiles) {
    TempDir root, local, data;
    fs::create_directories(root / "R");
    // " lead" and "lead" differ by a leading blank; "caf\xe9" is not UTF-8, and "caf\xef\xbf\xbd"
    // is U+FFFD spelled out, so the two caf names read alike but must stay distinct files.
    const std::vector<std::string> names = {" lead", "lead", "caf\xe9", "caf\xef\xbf\xbd", ".hidden"};
    // Each file holds "file i" for its index, so the checks below can tell which file a step
    // touched.
    for (std::size_t i = 0; i < names.size(); ++i) write_file(root / "R" / names[i], "file " + std::to_string(i));
    VsftpdPeer peer(root.path());
    const std::string dir = root.path().string() + "/R";
    // Paths are built with remote_text, the same form the listing returns, so they are the paths a
    // client would hand back after listing.
    auto at = [&](const std::string& name) { return transfer::remote_text(dir + "/" + name); };
    nlohmann::json quick = {{"protocol", "ftp"},       {"host", "127.0.0.1"}, {"port", peer.port()},
                            {"username", "anonymous"}, {"authType", "password"}, {"password", nullptr},
                            {"ftpsImplicit", false}};
    std::string script =
        call("connect_remote_files", {{"quickConfig", quick}}) +
        call("list_remote_dir", {{"connId", "$1.connId"}, {"path", dir}}) +
        call("start_transfer", {{"connId", "$1.connId"},
                                {"taskId", "t"},
                                {"direction", "download"},
                                {"localPath", (local / "got").string()},
                                {"remotePath", at("caf\xe9")},
                                {"onProgress", "__CHANNEL__:1"}}) +
        R"({"wait_for":"\"status\":\"completed\""})" "\n" +
        call("remote_delete", {{"connId", "$1.connId"}, {"path", at("caf\xe9")}, {"isDir", false}}) +
        call("remote_rename", {{"connId", "$1.connId"}, {"oldPath", at(" lead")}, {"newPath", at("moved")}}) +
        call("disconnect_remote_files", {{"connId", "$1.connId"}});
    auto r = run_ipc({"--script"}, {{"XDG_DATA_HOME", data.path().string()}, {"HOME", data.path().string()}}, script);
    std::vector<nlohmann::json> answers;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        if (j.contains("ok") || j.contains("err")) answers.push_back(j);
    }
    // Six answers: connect, listing, download start, delete, rename, disconnect; the wait_for line
    // adds none.
    ASSERT_EQ(answers.size(), 6u) << r.out << r.err;
    std::set<std::string> listed;
    // The listing is compared as a set, so its order does not matter; it must hold exactly one
    // path per name, none shared.
    for (const auto& e : answers[1]["ok"]) listed.insert(e["path"].get<std::string>());
    std::set<std::string> expected;
    for (const auto& n : names) expected.insert(at(n));
    EXPECT_EQ(listed, expected) << answers[1];
    for (std::size_t i : {2u, 3u, 4u, 5u}) EXPECT_EQ(answers[i]["ok"], nullptr) << answers[i];
    EXPECT_EQ(read_file(local / "got"), "file 2");
    // Deleting the escaped name removed names[2] only; names[3], which reads the same, keeps its
    // content.
    EXPECT_FALSE(fs::exists(root / "R" / names[2]));
    EXPECT_EQ(read_file(root / "R" / names[3]), "file 3");
    // The rename moved " lead" (file 0) and left "lead" (file 1) in place.
    EXPECT_EQ(read_file(root / "R/moved"), "file 0");
    EXPECT_EQ(read_file(root / "R/lead"), "file 1");
}

// Four cases, two of them explicit TLS, set apart by address family.
INSTANTIATE_TEST_SUITE_P(Modes, FtpIpc,
                         ::testing::Values(Mode{FtpTls::none, "127.0.0.1", "127.0.0.1"},
                                           Mode{FtpTls::explicit_tls, "127.0.0.1", "localhost"},
                                           Mode{FtpTls::implicit_tls, "127.0.0.1", "127.0.0.1"},
                                           Mode{FtpTls::explicit_tls, "::1", "[::1]"}),
                         [](const auto& info) {
                             std::string name = info.param.tls == FtpTls::none           ? "Plain"
                                                : info.param.tls == FtpTls::explicit_tls ? "Explicit"
                                                                                         : "Implicit";
                             // The name joins the mode word and the family, e.g. "ExplicitV6",
                             // which keeps the two explicit cases unique.
                             return name + (std::string(info.param.listen) == "::1" ? "V6" : "V4");
                         });

} // namespace
} // namespace brackwen::testing
