#include "platform/bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace brackwen::bundle {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedBundle, EveryFileDecodesToItsBytesInTheBundleDirectory) {
    fs::path root = BRACKWEN_BUNDLE_DIR;
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        auto path = "/" + fs::relative(e.path(), root).generic_string();
        on_disk.insert(path);
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = read(embedded(), path);
        ASSERT_TRUE(decoded) << path;
        EXPECT_TRUE(*decoded == bytes) << path;
    }
    std::set<std::string> embedded_paths;
    for (const auto& entry : embedded()) {
        embedded_paths.emplace(entry.path);
        EXPECT_LE(entry.size, entry.decoded_size + 16) << entry.path; // compressed, not padded
    }
    EXPECT_EQ(embedded_paths, on_disk);
    EXPECT_TRUE(on_disk.contains("/index.html"));
}

// What ships talks to the back end only through the window's bridge: no
// stand-in transport that would reroute every command (passwords included),
// no switch of the dev screenshot build, nothing of the tests' pretend shell.
TEST(EmbeddedBundle, CarriesNoTestOnlyHook) {
    constexpr std::string_view test_only[] = {
        "__BRACKWEN_IPC__",       // the old window-global stand-in transport
        "registerCallback",       // its dialect
        "__BRACKWEN_DEV_SHELL__", // the dev build's switch, folded away in a release build
        "__shellWire",            // the unit tests' pretend shell
        "__BRACKWEN_PROBE",       // the GUI tests' probe
    };
    bool bridge_seen = false;
    for (const auto& entry : embedded()) {
        auto text = read(embedded(), entry.path);
        ASSERT_TRUE(text) << entry.path;
        for (auto marker : test_only) EXPECT_EQ(text->find(marker), std::string::npos) << marker << " in " << entry.path;
        bridge_seen = bridge_seen || text->find("brackwen:call") != std::string::npos;
    }
    EXPECT_TRUE(bridge_seen) << "the scan must see the page's bridge itself";
}

} // namespace
} // namespace brackwen::bundle
