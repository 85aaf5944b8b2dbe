// The editor's commands end to end through the command harness, on the real
// sshd's internal-sftp: read, save, a stale save, a save that changes
// nothing, and connections the editor cannot use (unknown, closed, FTP).

#include "peers/ftp_peers.hpp"
#include "peers/sshd.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>

namespace brackwen::test {
namespace {

namespace fs = std::filesystem;

TEST(RemoteEditIpc, ReadSaveConflictAndNoOpOnSshd) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    auto edited = dir.path() / "edited.txt";
    auto untouched = dir.path() / "untouched.txt";
    // The file is written with CRLF endings, so call 3 should return LF text marked "crlf", and
    // the save at call 4 should put CRLF back on disk.
    std::ofstream(edited, std::ios::binary) << "first\r\nsecond\r\n";
    std::ofstream(untouched, std::ios::binary) << "keep me\n";
    ::chmod(edited.c_str(), 0640);
    // An old modification time lets the check below show that the no-op save at call 7 never
    // rewrote the file.
    struct utimbuf old_time {1000000, 1000000};
    ::utime(untouched.c_str(), &old_time);

    auto port = std::to_string(server.port());
    auto quick = R"({"protocol":"ssh","host":"127.0.0.1","port":)" + port + R"(,"username":")" + current_user() +
                 R"(","authType":"password","password":"secret"})";
    // Calls are numbered in script order from 1, and "$N.field" takes a field from call N's
    // answer. Call 5 sends call 3's revision again after call 4 has changed the file, so that
    // revision is stale. Call 7 sends back call 6's own text and revision with a null encoding.
    // Call 9 gives an encoding object that lacks hasBom. Call 11 reads on the connection that call
    // 10 closed.
    auto script =
        R"({"cmd":"trust_host_key","args":{"hostPort":"127.0.0.1:)" + port +
        R"(","algorithm":"ssh-ed25519","fingerprint":")" + server.host_fingerprint() + R"("}}
{"cmd":"connect_remote_files","args":{"quickConfig":)" + quick + R"(}}
{"cmd":"read_remote_text","args":{"connId":"$2.connId","path":")" + edited.string() + R"("}}
{"cmd":"save_remote_text","args":{"connId":"$2.connId","path":")" + edited.string() + R"(","revision":"$3.revision","text":"first\nsecond\nthird\n"}}
{"cmd":"save_remote_text","args":{"connId":"$2.connId","path":")" + edited.string() + R"(","revision":"$3.revision","text":"stale\n"}}
{"cmd":"read_remote_text","args":{"connId":"$2.connId","path":")" + untouched.string() + R"("}}
{"cmd":"save_remote_text","args":{"connId":"$2.connId","path":")" + untouched.string() + R"(","revision":"$6.revision","text":"$6.text","encoding":null}}
{"cmd":"read_remote_text","args":{"connId":"no-such-connection","path":")" + edited.string() + R"("}}
{"cmd":"save_remote_text","args":{"connId":"$2.connId","path":")" + edited.string() + R"(","revision":"r","text":"t","encoding":{"lineEndings":"lf"}}}
{"cmd":"disconnect_remote_files","args":{"connId":"$2.connId"}}
{"cmd":"read_remote_text","args":{"connId":"$2.connId","path":")" + edited.string() + R"("}}
)";
    auto r = brackwen::testing::run_ipc(
        {"--script"}, {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "home").string()}},
        script);

    // The answers are indexed by call number.
    auto answers = brackwen::testing::ScriptOutput::parse(r.out, r.err).answers();
    // Each helper yields that call's ok or err payload, or a marker string when the other kind
    // came back.
    auto ok = [&](int n) { return answers[n].contains("ok") ? answers[n]["ok"] : nlohmann::json("<failed>"); };
    auto err = [&](int n) { return answers[n].contains("err") ? answers[n]["err"] : nlohmann::json("<succeeded>"); };
    // If the connection at call 2 fails, every later answer fails with it, so the test stops here.
    ASSERT_TRUE(answers[2].contains("ok")) << r.out << r.err;

    EXPECT_EQ(ok(3)["text"], "first\nsecond\n");
    EXPECT_EQ(ok(3)["lineEndings"], "crlf");
    EXPECT_EQ(ok(3)["readOnly"], false);
    EXPECT_EQ(ok(4)["text"], "first\nsecond\nthird\n");
    // A save that changes the file gets a new revision, and call 5 is checked against it.
    EXPECT_NE(ok(4)["revision"], ok(3)["revision"]);
    EXPECT_EQ(err(5), nlohmann::json({{"code", "conflict"}}));
    // The LF text from call 4 is stored with the CRLF endings found at read time.
    EXPECT_EQ(brackwen::testing::read_file(edited), "first\r\nsecond\r\nthird\r\n");
    struct stat st {};
    ::stat(edited.c_str(), &st);
    // The save keeps the file's permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A save of unchanged text keeps its revision, and the file's time and bytes stay the same.
    EXPECT_EQ(ok(7)["revision"], ok(6)["revision"]);
    ::stat(untouched.c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000);
    EXPECT_EQ(brackwen::testing::read_file(untouched), "keep me\n");

    // An unknown connection id gets the same answer as the closed one at call 11.
    EXPECT_EQ(err(8), nlohmann::json({{"code", "disconnected"}}));
    // An incomplete encoding is rejected while the arguments are parsed, before any file work.
    EXPECT_EQ(err(9), "invalid args `encoding` for command `save_remote_text`: missing field `hasBom`");
    EXPECT_EQ(err(11), nlohmann::json({{"code", "disconnected"}}));
    // No staged ".tarnfield-" file is left beside the edited files.
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tarnfield-")) << e.path();
}

// The editor refuses FTP connections outright, leaving the served file and the server's log
// untouched.
TEST(RemoteEditIpc, FtpConnectionsAnswerUnavailableWithoutIo) {
    TempDir dir;
    fs::create_directories(dir.path() / "served");
    auto file = dir.path() / "served" / "note.txt";
    std::ofstream(file, std::ios::binary) << "on the server\n";
    VsftpdPeer server(dir.path() / "served");
    nlohmann::json quick = {{"protocol", "ftp"},       {"host", "127.0.0.1"},   {"port", server.port()},
                            {"username", "anonymous"}, {"authType", "password"}, {"password", nullptr}};
    const auto call = brackwen::testing::script_call; // a script line
    auto script = call("connect_remote_files", {{"quickConfig", quick}}) +
                  call("read_remote_text", {{"connId", "$1.connId"}, {"path", file.string()}}) +
                  call("save_remote_text",
                       {{"connId", "$1.connId"}, {"path", file.string()}, {"revision", "r"}, {"text", "replaced\n"}});
    auto r = brackwen::testing::run_ipc(
        {"--script"}, {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", (dir.path() / "data").string()}},
        script);
    auto answers = brackwen::testing::ScriptOutput::parse(r.out, r.err).answers();
    ASSERT_TRUE(answers[1].contains("ok")) << r.out << r.err;
    // Both the read and the save answer unavailable on an FTP connection.
    EXPECT_EQ(answers[2]["err"], nlohmann::json({{"code", "unavailable"}})) << answers[2];
    EXPECT_EQ(answers[3]["err"], nlohmann::json({{"code", "unavailable"}})) << answers[3];
    EXPECT_EQ(brackwen::testing::read_file(file), "on the server\n");
    // Nothing was asked of the server beyond the login.
    auto log = server.log();
    // Any of these commands in the server log would mean a listing or a data transfer was started.
    for (const char* command : {"SIZE", "RETR", "STOR", "PASV", "LIST"})
        EXPECT_EQ(log.find(command), std::string::npos) << command << "\n" << log;
}

} // namespace
} // namespace brackwen::test
