#include "commands/declared_commands.hpp"
#include "support/app_harness.hpp"
#include "vault_tools/keypair.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brackwen {
namespace {

using testing::AppHarness;

// The table routes every declared command, and nothing else: the page's
// types (commands.gen.ts) then name exactly what the program answers.
TEST(CommandSignatures, TheTableRoutesExactlyTheDeclaredCommands) {
    std::vector<std::string_view> declared;
    [&]<class... C>(std::tuple<C...>*) { (declared.push_back(RecordDecl<C>::name), ...); }(
        static_cast<DeclaredCommands*>(nullptr));
    std::sort(declared.begin(), declared.end());
    EXPECT_EQ(std::adjacent_find(declared.begin(), declared.end()), declared.end()) << "a command declared twice";
    EXPECT_EQ(build_command_table().names(), declared);
}

// A check made as an argument is read fails before the keys after it are
// read, as when each body read its keys one by one.
TEST(CommandSignatures, ArgumentsAreReadAndCheckedInDeclaredOrder) {
    struct Case {
        const char* command;
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {"start_transfer",
         R"({"connId":"c","taskId":"t","direction":"upload","localPath":"\u0000zz","remotePath":5})",
         "Invalid local path"},
        {"start_transfer", R"({"connId":"c","taskId":"t","direction":"upload","localPath":"/tmp/a","remotePath":5})",
         "invalid args `remotePath` for command `start_transfer`: invalid type: integer `5`, expected a string"},
        {"start_transfer", R"({"connId":"c","taskId":"t","direction":"sideways"})",
         "invalid args `direction` for command `start_transfer`: unknown variant `sideways`, expected `upload` or "
         "`download`"},
        {"generate_ssh_keypair", R"({"name":"../id","passphrase":5})", std::string(vault_tools::key_name_message)},
        {"generate_ssh_keypair", R"({"name":"id_test","passphrase":5})",
         "invalid args `passphrase` for command `generate_ssh_keypair`: invalid type: integer `5`, expected a string"},
        {"download_and_launch_update", R"({"url":"https://example.invalid/a","onProgress":"x"})",
         "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format"},
    };
    AppHarness h;
    for (const auto& c : cases) EXPECT_EQ(h.error(c.command, c.args), c.expected) << c.command << " " << c.args;
}

} // namespace
} // namespace brackwen
