// The remote-file commands the files view uses, end to end through the
// command harness on the real sshd's internal-sftp: legal but unusual names
// (made on the server's disk with raw bytes) each reach their own file, a
// source that never ends is refused, an overwrite keeps a private file
// private, a failed upload leaves nothing staged, and a connection the server
// has dropped says so.

#include "peers/relay.hpp"
#include "peers/sshd.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"
#include "support/temp_dir.hpp"
#include "transfer/remote_path.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <map>
#include <set>

namespace brackwen::test {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

// Names legal on the server's disk but easy to confuse: leading and trailing spaces, "x" next to
// "x ", a dot name, a name that is not UTF-8 beside one spelled with U+FFFD, an embedded newline,
// a 255-byte name, glob characters and a leading dash. Each test writes them as raw bytes and
// expects each to stay a separate file.
const std::vector<std::string> odd_names = {
    " lead", "  two", "trail ", "x", "x ", ".hidden", "caf\xE9", "caf\xEF\xBF\xBD", "nl\nname",
    std::string(255, 'n'), "*?[]", "-rf",
};

// Each use appends one numbered call to the script; numbers follow the order calls appear, and
// answers are later looked up by that number.
constexpr auto* call = &brackwen::testing::script_call;

// A path as the commands carry it.
std::string carried(const fs::path& p) { return transfer::remote_text(p.string()); }

// Starts a transfer whose progress goes to `channel` and waits until that
// channel reports the status `ends`.
std::string transfer_until(int channel, const char* direction, const std::string& local, const std::string& remote,
                           const std::string& ends) {
    // One call plus a wait line that holds the script until both text fragments appear in the
    // output. For channel 3 ending "completed" the fragments are `{"channel":3,` and
    // `"status":"completed"`, with a 60 s limit. The connection comes from call 2's answer, and
    // the task id is "t" plus the channel.
    return call("start_transfer", {{"connId", "$2.connId"},
                                   {"taskId", "t" + std::to_string(channel)},
                                   {"direction", direction},
                                   {"localPath", local},
                                   {"remotePath", remote},
                                   {"onProgress", "__CHANNEL__:" + std::to_string(channel)}}) +
           nlohmann::json{{"wait_for", {"{\"channel\":" + std::to_string(channel) + ",", "\"status\":\"" + ends + "\""}},
                          {"timeout_ms", 60000}}
               .dump() +
           "\n";
}

// `answers` holds each call's answer by its number; `channels` holds the progress messages for
// each channel in the order they were printed.
struct Run {
    std::map<int, nlohmann::json> answers;            // by call number
    std::map<int, std::vector<nlohmann::json>> channels; // messages by channel
    std::string out, err;
};

// Calls 1 and 2: trust the server's key and connect, on `port` (the server's or a relay's).
std::string connecting(const Sshd& server, std::uint16_t port) {
    // Connects as the current user by password to loopback on `port`.
    nlohmann::json quick = {{"protocol", "ssh"},        {"host", "127.0.0.1"},    {"port", port},
                            {"username", current_user()}, {"authType", "password"}, {"password", "secret"}};
    // Trusts the host key for the exact "host:port" the connect will use, so through a relay the
    // relay's port is the one trusted.
    return call("trust_host_key", {{"hostPort", "127.0.0.1:" + std::to_string(port)},
                                   {"algorithm", "ssh-ed25519"},
                                   {"fingerprint", server.host_fingerprint()}}) +
           call("connect_remote_files", {{"quickConfig", quick}});
}

std::map<std::string, std::string> harness_env(const fs::path& dir) {
    // Data and home sit under the test's own folder, so no run shares state with another.
    return {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", (dir / "home").string()}};
}

Run read_run(const brackwen::testing::ProcessResult& r) {
    auto output = brackwen::testing::ScriptOutput::parse(r.out, r.err);
    Run run{output.answers(), {}, r.out, r.err};
    // Every output line with a "channel" key is a progress message and is filed under that
    // channel.
    for (const auto& v : output.lines)
        if (v.contains("channel")) run.channels[v["channel"].get<int>()].push_back(v["message"]);
    return run;
}

// Runs a script after trusting the server's key and connecting (calls 1 and 2).
Run run_script(const Sshd& server, const fs::path& dir, const std::string& body) {
    return read_run(brackwen::testing::run_ipc({"--script"}, harness_env(dir), connecting(server, server.port()) + body));
}

std::vector<std::string> staged_left(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tarnfield-")) out.push_back(e.path().string());
    return out;
}

TEST(RemoteFilesIpc, EveryListedNameReachesItsOwnFileThroughTheCommands) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    auto names = dir.path() / "names"; // downloaded, uploaded over, renamed away and back
    auto gone = dir.path() / "gone";   // each deleted
    auto tree = dir.path() / "tree";   // deleted whole
    auto local = dir.path() / "local";
    // The nested folder has the non-UTF-8 name, so the tree delete must descend through a path
    // that is not UTF-8.
    for (auto d : {names, gone, tree / "sub" / "caf\xE9", local}) fs::create_directories(d);
    for (std::size_t i = 0; i < odd_names.size(); ++i) {
        // Distinct contents per index let the checks below catch a transfer that reached the wrong
        // file.
        write_file(names / odd_names[i], "content " + std::to_string(i));
        write_file(gone / odd_names[i], "gone " + std::to_string(i));
        write_file(tree / odd_names[i], "t");
        write_file(tree / "sub" / "caf\xE9" / odd_names[i], "t");
        write_file(local / ("up-" + std::to_string(i)), "uploaded " + std::to_string(i));
    }
    // Refers to the id answered by call 2, the connect.
    auto conn = "$2.connId";

    std::string body = call("list_remote_dir", {{"connId", conn}, {"path", carried(names)}}); // 3
    // Call 3 is the first listing, so per-name calls start at 4; progress channels start at 1.
    int next_call = 4, next_channel = 1;
    auto transfer = [&](const char* direction, const fs::path& l, const fs::path& r) {
        // A transfer is one call, so it advances the call number once; its number was recorded
        // just before.
        ++next_call;
        return transfer_until(next_channel++, direction, carried(l), carried(r), "completed");
    };
    std::vector<int> null_answers;
    // Each name takes five calls: for the first, download 4, upload 5, rename away 6, rename back
    // 7, delete 8. With 12 names that reaches 63, so the tree listing is 64 and the tree delete
    // 65.
    for (std::size_t i = 0; i < odd_names.size(); ++i) {
        // Downloaded under its own bytes beside the others.
        null_answers.push_back(next_call);
        body += transfer("download", local / odd_names[i], names / odd_names[i]);
        null_answers.push_back(next_call);
        body += transfer("upload", local / ("up-" + std::to_string(i)), names / odd_names[i]);
        null_answers.push_back(next_call++);
        // Renaming away and back proves each name is reached exactly; a wrong target would leave
        // "moved" behind or lose a file.
        body += call("remote_rename", {{"connId", conn}, {"oldPath", carried(names / odd_names[i])},
                                       {"newPath", carried(names / "moved")}});
        null_answers.push_back(next_call++);
        body += call("remote_rename", {{"connId", conn}, {"oldPath", carried(names / "moved")},
                                       {"newPath", carried(names / odd_names[i])}});
        null_answers.push_back(next_call++);
        body += call("remote_delete", {{"connId", conn}, {"path", carried(gone / odd_names[i])}, {"isDir", false}});
    }
    // `sub` holds only the non-UTF-8 folder, so this listing must return exactly one entry.
    int tree_listing = next_call++;
    body += call("list_remote_dir", {{"connId", conn}, {"path", carried(tree / "sub")}});
    null_answers.push_back(next_call++);
    body += call("remote_delete", {{"connId", conn}, {"path", carried(tree)}, {"isDir", true}});

    auto run = run_script(server, dir.path(), body);
    // Without a connection every later answer would be an error, so stop here.
    ASSERT_TRUE(run.answers[2].contains("ok")) << run.out << run.err;
    // Every transfer, rename and delete answers `ok` with null.
    for (int n : null_answers) EXPECT_EQ(run.answers[n]["ok"], nullptr) << n << " " << run.answers[n];

    std::set<std::string> paths, expected;
    for (auto& e : run.answers[3]["ok"]) paths.insert(e["path"].get<std::string>());
    for (auto& n : odd_names) expected.insert(carried(names / n));
    // The size check catches two names collapsed onto one path, which the set comparison alone
    // would hide.
    EXPECT_EQ(run.answers[3]["ok"].size(), odd_names.size()) << run.answers[3];
    EXPECT_EQ(paths, expected);
    ASSERT_EQ(run.answers[tree_listing]["ok"].size(), 1u)
        << run.answers[tree_listing] << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
    // The path keeps the real bytes in carried form while the display name shows the U+FFFD
    // spelling, so two such entries share a name but never a path.
    EXPECT_EQ(run.answers[tree_listing]["ok"][0]["path"], carried(tree / "sub" / "caf\xE9"));
    EXPECT_EQ(run.answers[tree_listing]["ok"][0]["name"], "caf\xEF\xBF\xBD");

    for (std::size_t i = 0; i < odd_names.size(); ++i) {
        // Download wrote the server's "content i" locally; the later upload replaced the server
        // file with "uploaded i".
        EXPECT_EQ(read_file(local / odd_names[i]), "content " + std::to_string(i)) << i;
        EXPECT_EQ(read_file(names / odd_names[i]), "uploaded " + std::to_string(i)) << i;
    }
    std::size_t in_names = 0;
    // Exactly 12 entries: no "moved" file and nothing staged left beside the names.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(names)) ++in_names;
    EXPECT_EQ(in_names, odd_names.size());
    EXPECT_TRUE(fs::is_empty(gone));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(staged_left(dir.path()), std::vector<std::string>{});
}

// The local side carries its paths by the same rule: a local file whose name
// is not UTF-8 is listed with its own path, uploaded as itself, renamed and
// deleted, and one literally named with U+FFFD beside it is never touched
// in its place.
TEST(RemoteFilesIpc, LocalNamesThatAreNotUtf8ReachTheirOwnFiles) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    auto local = dir.path() / "local";
    auto remote = dir.path() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);
    // Two local names that display the same: `latin` is not UTF-8, `replacement` is spelled with
    // U+FFFD.
    const std::string latin = "caf\xE9", replacement = "caf\xEF\xBF\xBD";
    write_file(local / latin, "latin");
    write_file(local / replacement, "replacement");
    auto upload = [](int channel, const fs::path& l, const fs::path& r) {
        return transfer_until(channel, "upload", carried(l), carried(r), "completed");
    };
    auto run = run_script(
        server, dir.path(),
        call("list_local_dir", {{"path", carried(local)}}) +                                        // 3
            upload(1, local / latin, remote / latin) + upload(2, local / replacement, remote / replacement) + // 4, 5
            call("is_local_dir", {{"path", carried(local / latin)}}) +                              // 6
            call("local_rename", {{"oldPath", carried(local / latin)}, {"newPath", carried(local / "renamed")}}) + // 7
            call("local_mkdir", {{"path", carried(local / ("d" + latin))}}) +                       // 8
            call("local_delete", {{"path", carried(local / replacement)}, {"isDir", false}}) +      // 9
            call("list_local_dir", {{"path", carried(local)}}));                                    // 10
    ASSERT_TRUE(run.answers[2].contains("ok")) << run.out << run.err;
    std::map<std::string, std::string> listed; // path -> name
    // Both entries show the U+FFFD spelling as their name, but their paths differ, so the map
    // keeps two keys.
    for (auto& e : run.answers[3]["ok"]) listed[e["path"].get<std::string>()] = e["name"].get<std::string>();
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{carried(local / latin), "caf\xEF\xBF\xBD"},
                                                          {carried(local / replacement), "caf\xEF\xBF\xBD"}}))
        << run.answers[3];
    for (int n : {4, 5, 7, 8, 9}) EXPECT_EQ(run.answers[n]["ok"], nullptr) << n << " " << run.answers[n];
    // `is_local_dir` on a plain file answers false rather than failing.
    EXPECT_EQ(run.answers[6]["ok"], false);
    EXPECT_EQ(read_file(remote / latin), "latin");
    EXPECT_EQ(read_file(remote / replacement), "replacement");
    EXPECT_EQ(read_file(local / "renamed"), "latin");
    // The rename moved the non-UTF-8 file itself, and the delete removed only the file named with
    // U+FFFD.
    EXPECT_FALSE(fs::exists(local / latin));
    EXPECT_FALSE(fs::exists(local / replacement));
    EXPECT_TRUE(fs::is_directory(local / ("d" + latin)));
    std::set<std::string> after;
    for (auto& e : run.answers[10]["ok"]) after.insert(e["path"].get<std::string>());
    EXPECT_EQ(after, (std::set<std::string>{carried(local / "renamed"), carried(local / ("d" + latin))}));
}

TEST(RemoteFilesIpc, SpecialSourcesPrivateTargetsAndFailedUploads) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    auto remote = dir.path() / "remote";
    fs::create_directories(remote / "adir");
    write_file(remote / "secret", "old secret");
    ::chmod((remote / "secret").c_str(), 0600);
    write_file(dir.path() / "new-secret", "new secret");
    ::chmod((dir.path() / "new-secret").c_str(), 0644);
    // A FIFO: reading it would wait for a writer, like `/dev/zero` that never ends.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    // Channel n is call n + 2, since calls 1 and 2 connect; most cases end "failed", hence the
    // default.
    auto transfer = [](int channel, const fs::path& l, const fs::path& r, const char* ends = "failed") {
        return transfer_until(channel, "upload", l.string(), r.string(), ends);
    };
    // First message whose status is not "running", or null JSON if every message was progress.
    auto final_of = [](const std::vector<nlohmann::json>& messages) {
        for (auto& m : messages)
            if (m["status"] != "running") return m;
        return nlohmann::json();
    };
    auto run = run_script(server, dir.path(),
                          transfer(1, "/dev/zero", remote / "zero") + transfer(2, dir.path() / "fifo", remote / "fifo") +
                              transfer(3, dir.path() / "new-secret", remote / "secret", "completed") +
                              // A folder where the file should go: the replace fails after the staged file was written.
                              transfer(4, dir.path() / "new-secret", remote / "adir"));
    ASSERT_TRUE(run.answers[2].contains("ok")) << run.out << run.err;
    for (int channel : {1, 2}) {
        auto last = final_of(run.channels[channel]);
        EXPECT_EQ(last["status"], "failed") << channel << " " << last;
        EXPECT_EQ(last["error"], "Only regular files can be uploaded") << channel;
        // A single message means the refusal came before any progress was reported.
        EXPECT_EQ(run.channels[channel].size(), 1u) << channel; // failed before any copy began
    }
    EXPECT_EQ(final_of(run.channels[3])["status"], "completed");
    EXPECT_EQ(read_file(remote / "secret"), "new secret");
    struct stat st {};
    ::stat((remote / "secret").c_str(), &st);
    // The overwrite keeps the target's 0600 and does not take the source's 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(final_of(run.channels[4])["status"], "failed");
    EXPECT_EQ(final_of(run.channels[4])["error"], "Failed to finalize uploaded file");
    // The staged copy made before the failed replace is removed rather than left in the folder.
    EXPECT_TRUE(fs::is_empty(remote / "adir"));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(remote)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the original entries remain: nothing was created for `/dev/zero` or the FIFO, and
    // nothing staged.
    EXPECT_EQ(left, (std::vector<std::string>{"adir", "secret"}));
}

TEST(RemoteFilesIpc, ConnectionTheServerDroppedAnswersConnectionClosed) {
    TempDir dir;
    fs::create_directories(dir.path() / "home");
    Sshd server(dir.path() / "sshd");
    // The connection runs through a relay that is cut once the connect has answered.
    TcpRelay relay(server.port());
    auto folder = transfer::remote_text(dir.path().string());
    // The second chunk is fed only after the output shows call 2's answer; the relay is cut first,
    // so calls 3 and 4 go to a connection the server no longer has.
    auto run = read_run(brackwen::testing::run_ipc_fed(
        {"--script"}, harness_env(dir.path()),
        {{{}, {}, connecting(server, relay.port())},
         {"\"call\":2,", [&] { relay.cut(); },
          call("list_remote_dir", {{"connId", "$2.connId"}, {"path", folder}}) +
              call("remote_mkdir", {{"connId", "$2.connId"}, {"path", folder + "/new"}})}}));
    ASSERT_TRUE(run.answers[2].contains("ok")) << run.out << run.err;
    // Both later calls report the closed connection instead of waiting.
    EXPECT_EQ(run.answers[3]["err"], "SFTP connection closed") << run.answers[3];
    EXPECT_EQ(run.answers[4]["err"], "SFTP connection closed") << run.answers[4];
    // The mkdir never reached the server's disk.
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

} // namespace
} // namespace brackwen::test
