// A desktop drop's uri-list becomes the local paths the page may upload or
// paste; everything it cannot name exactly is refused, never altered.

#include "platform/dropped_files.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace brackwen::shell {
namespace {

using Paths = std::vector<std::string>;

TEST(DroppedFiles, LocalUrisBecomeTheirDecodedPaths) {
    struct Case {
        std::string_view list;
        Paths paths, refused;
    } cases[] = {
        {"file:///tmp/a.txt\r\n", {"/tmp/a.txt"}, {}},
        {"file:///tmp/a%20b%25c.txt", {"/tmp/a b%c.txt"}, {}},
        {"FILE://localhost/srv/x", {"/srv/x"}, {}},
        {"file://LocalHost/srv/x", {"/srv/x"}, {}},
        // UTF-8 escapes decode to the name's bytes; "#" and "?" come escaped.
        {"file:///home/u/%E6%96%87%E4%BB%B6%23%3F", {"/home/u/文件#?"}, {}},
        // Comments and blank lines are no entries; order is kept.
        {"# from the file manager\r\nfile:///b\r\n\r\nfile:///a\r\n", {"/b", "/a"}, {}},
        // Another machine, another scheme, a bare fragment, a bad or NUL escape.
        {"file://otherhost/etc/passwd", {}, {"file://otherhost/etc/passwd"}},
        {"https://example.com/a", {}, {"https://example.com/a"}},
        {"file:///tmp/a#frag", {}, {"file:///tmp/a#frag"}},
        {"file:///tmp/a%2", {}, {"file:///tmp/a%2"}},
        {"file:///tmp/a%zz", {}, {"file:///tmp/a%zz"}},
        {"file:///tmp/a%00b", {}, {"file:///tmp/a%00b"}},
        {"file:relative", {}, {"file:relative"}},
        // Bytes that are not UTF-8 cannot be named to the back end: refused, shown readably.
        {"file:///tmp/caf%E9\r\nfile:///tmp/ok", {"/tmp/ok"}, {"/tmp/caf\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        auto got = dropped_files(c.list);
        EXPECT_EQ(got.paths, c.paths) << c.list;
        EXPECT_EQ(got.refused, c.refused) << c.list;
    }
}

TEST(DroppedFiles, PayloadCarriesPathsRefusalsAndThePoint) {
    auto payload = nlohmann::json::parse(drop_event_payload(dropped_files("file:///a%0Ab\nfile://h/x"), 12, 340));
    EXPECT_EQ(payload["paths"], nlohmann::json::array({"/a\nb"}));
    EXPECT_EQ(payload["refused"], nlohmann::json::array({"file://h/x"}));
    EXPECT_EQ(payload["x"], 12);
    EXPECT_EQ(payload["y"], 340);
}

} // namespace
} // namespace brackwen::shell
