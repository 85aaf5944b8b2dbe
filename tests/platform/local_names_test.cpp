// A pick the page cannot name exactly is refused whole, by the readable
// forms of the names it could not carry.

#include "platform/local_names.hpp"

#include <gtest/gtest.h>

namespace brackwen::shell {
namespace {

TEST(LocalNames, APickWithANameThatIsNotUtf8IsRefusedByItsReadableForm) {
    const std::string prefix = "Only files whose names are valid UTF-8 can be chosen here: ";
    struct Case {
        std::vector<std::string> pick;
        std::optional<std::string> refusal;
    } cases[] = {
        {{}, std::nullopt},
        // A name literally holding U+FFFD is a real name of its own and goes over.
        {{"/home/u/caf\xEF\xBF\xBD", "/home/u/文件 #1.txt", "/home/u/ lead"}, std::nullopt},
        {{"/home/u/ok", "/home/u/caf\xE9", "/home/u/caf\xEF\xBF\xBD"}, prefix + "/home/u/caf\xEF\xBF\xBD"},
        {{"/d/\xC0\xAF", "/d/ok", "/d/\xED\xA0\x80x"},
         prefix + "/d/\xEF\xBF\xBD\xEF\xBF\xBD, /d/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {{"/tmp/\xFF\xFE/name"}, prefix + "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD/name"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused_pick(c.pick), c.refusal) << ::testing::PrintToString(c.pick);
}

} // namespace
} // namespace brackwen::shell
