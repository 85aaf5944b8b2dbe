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

} // namespace
} // namespace brackwen::bundle
