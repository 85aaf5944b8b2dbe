#include "workspace_files/workspace_files.hpp"
#include "support/app_harness.hpp"
#include "support/failure.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace brackwen::workspace_files {
namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string envelope = R"({"format":"brackwen.workspace","version":1,"tabs":[]})";

// An accepted document padded with spaces to exactly `size` bytes.
std::string document_of_size(std::size_t size) {
    std::string d = R"({"format":"brackwen.workspace","version":1,"pad":")";
    return d + std::string(size - d.size() - 2, ' ') + "\"}";
}

TEST(WorkspaceFilesTest, SavingChecksSizeThenJsonThenEnvelope) {
    struct Case {
        std::string document;
        std::string expected;
    } cases[] = {
        {envelope, "no failure"},
        {document_of_size(262144), "no failure"},
        {document_of_size(262145), "Workspace file is too large"},
        {std::string(262145, '!'), "Workspace file is too large"}, // size before JSON
        {R"({"format":"brackwen.workspace","version":1.0})", "Unsupported Brackwen workspace format or version"},
        {R"({"format":"brackwen.workspace","version":"1"})", "Unsupported Brackwen workspace format or version"},
        {R"({"format":"brackwen.workspace","version":2})", "Unsupported Brackwen workspace format or version"},
        {R"({"format":"brackwen.workspace","version":-1})", "Unsupported Brackwen workspace format or version"},
        {R"({"format":"brackwen.workspace"})", "Unsupported Brackwen workspace format or version"},
        {R"({"format":"other","version":1})", "Unsupported Brackwen workspace format or version"},
        {R"([{"format":"brackwen.workspace","version":1}])", "Unsupported Brackwen workspace format or version"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { check_workspace_document(c.document); }), c.expected) << c.document.substr(0, 60);
    // Not JSON: the reader's own words, never the envelope's.
    auto text = failure([&] { check_workspace_document("{\"format\":"); });
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
}

TEST(WorkspaceFilesTest, FileNameFromTheWorkspaceName) {
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"Prod Servers", "brackwen-prod-servers.json"},
        {"  -_Ops_- ", "brackwen-ops.json"},
        {"!!!", "brackwen-workspace.json"},
        {"", "brackwen-workspace.json"},
        {"a\tb", "brackwen-ab.json"},
        {"caf\xC3\xA9 2", "brackwen-caf-2.json"},
        {std::string(80, 'x'), "brackwen-" + std::string(60, 'x') + ".json"},
        {std::string(59, 'x') + " y", "brackwen-" + std::string(59, 'x') + ".json"}, // cut at 60, then "-" trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(workspace_file_name(c.name), c.file) << c.name;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WorkspaceFilesTest, StagedWriteReplacesOrLeavesTheTargetAlone) {
    TempDir dir;
    write_file(dir / "ws.json", "old");
    write_workspace_file(dir / "ws.json", envelope);
    EXPECT_EQ(read_file(dir / "ws.json"), envelope);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ws.json"});

    // A folder in the way: the rename fails, nothing is left behind.
    fs::create_directory(dir / "taken.json");
    write_file(dir / "taken.json" / "keep", "x");
    EXPECT_EQ(failure([&] { write_workspace_file(dir / "taken.json", envelope); }), "Is a directory");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken.json", "ws.json"}));
    EXPECT_EQ(read_file(dir / "taken.json" / "keep"), "x");

    EXPECT_EQ(failure([&] { write_workspace_file(dir / "missing" / "ws.json", envelope); }),
              "No such file or directory");
}

TEST(WorkspaceFilesTest, ReadingChecksKindSizeAndEncoding) {
    TempDir dir;
    write_file(dir / "exact.json", std::string(262144, 'a'));
    write_file(dir / "over.json", std::string(262145, 'a'));
    write_file(dir / "bom.json", "\xEF\xBB\xBF{}");
    write_file(dir / "utf16.json", std::string("\xFF\xFE{\0}\0", 6));
    write_file(dir / "any.json", "[1,2]");
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "any.json", dir / "link.json");
    const std::string refused = "Choose a regular workspace JSON file under 256 KiB";
    struct Case {
        const char* name;
        std::string expected; // the text read, or the failure
    } cases[] = {
        {"exact.json", std::string(262144, 'a')},
        {"over.json", refused},
        {"folder.json", refused},
        {"link.json", refused},
        {"bom.json", "\xEF\xBB\xBF{}"},
        {"utf16.json", "Workspace file must be UTF-8"},
        {"any.json", "[1,2]"},
        {"missing.json", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = read_workspace_file(dir / c.name);
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(WorkspaceFilesTest, CommandsThroughTheHarness) {
    TempDir data, files;
    auto target = (files / "ws.json").string();
    auto big = document_of_size(262145);
    json::Out big_args = {{"name", "x"}, {"document", big}};
    auto out = testing::run_ipc({"--script"}, {{"XDG_DATA_HOME", data.path().string()}},
                                R"({"dialog":[")" + target + R"("]}
{"cmd":"save_workspace_file","args":{"name":"Prod Servers","document":)" + json::Out(envelope).dump() + R"(}}
{"dialog":[")" + target + R"("]}
{"cmd":"pick_workspace_file","args":{},"window":"other"}
{"dialog":null}
{"cmd":"pick_workspace_file","args":{}}
{"dialog":{"uri":"sftp://h/ws.json"}}
{"cmd":"save_workspace_file","args":{"name":"x","document":)" + json::Out(envelope).dump() + R"(}}
{"cmd":"save_workspace_file","args":)" + big_args.dump() + R"(}
{"dialog":null}
{"cmd":"save_workspace_file","args":{"name":"","document":)" + json::Out(envelope).dump() + R"(}}
)");
    EXPECT_NE(out.out.find(R"({"call":1,"ok":true})"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(R"({"call":2,"ok":)" + json::Out(envelope).dump() + "}"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(R"({"call":3,"ok":null})"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(R"({"call":4,"err":"Expected a local file path"})"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(R"({"call":5,"err":"Workspace file is too large"})"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(R"({"call":6,"ok":false})"), std::string::npos) << out.out;
    EXPECT_EQ(read_file(target), envelope);
}

} // namespace
} // namespace brackwen::workspace_files

namespace brackwen::workspace_files {
namespace {

TEST(WorkspaceFilesTest, DialogsOfferTheWorkspaceFilterAndName) {
    testing::TempDir dir;
    testing::AppHarness h;
    auto target = (dir / "saved.json").string();
    h.shell.queue_dialog_answer(target);
    json::Out args = {{"name", "Prod Servers"}, {"document", envelope}};
    auto saved = h.call("save_workspace_file", args.dump(), "other");
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    h.shell.queue_dialog_answer(target);
    auto picked = h.call("pick_workspace_file", "{}");
    ASSERT_TRUE(picked.ok);
    EXPECT_EQ(picked.value, envelope);
    auto dialogs = h.shell.dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    for (const auto& d : dialogs) {
        ASSERT_EQ(d.filters.size(), 1u);
        EXPECT_EQ(d.filters[0].name, "Brackwen workspace");
        EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"json"});
        EXPECT_TRUE(d.title.empty());
        EXPECT_FALSE(d.multiple);
    }
    EXPECT_TRUE(dialogs[0].save);
    EXPECT_EQ(dialogs[0].default_name, "brackwen-prod-servers.json");
    EXPECT_FALSE(dialogs[1].save);
}

} // namespace
} // namespace brackwen::workspace_files
