// tmux ids, listing lines and the listing's endings, as tables.

#include "core/error.hpp"
#include "session/tmux.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

namespace brackwen::test {
namespace {

using brackwen::testing::bytes;

TEST(Tmux, CommandsAreByteExact) {
    auto list = session::tmux_list_command();
    // The length check also guards the two real tab characters that the \t escapes put into the
    // format string.
    EXPECT_EQ(list.size(), 69u);
    EXPECT_EQ(list, "env LC_ALL=C tmux -u list-sessions -F '#{session_id}\t#{session_name}'");
    EXPECT_EQ(session::tmux_attach_command(7), "exec tmux attach-session -t '$7'");
    // The largest uint32 is printed in full, and the single quotes keep the shell from expanding
    // the dollar sign.
    EXPECT_EQ(session::tmux_attach_command(4294967295u), "exec tmux attach-session -t '$4294967295'");
}

TEST(Tmux, SessionIds) {
    struct Case {
        std::string_view id;
        std::optional<std::uint32_t> number;
    } cases[] = {
        {"$0", 0u},          {"$3", 3u},       {"$007", 7u},        {"$4294967295", 4294967295u},
        {"$4294967296", {}}, {"$", {}},        {"$12345678901", {}}, {"$0000000001", 1u},
        {"$+1", {}},         {"$-1", {}},      {"3", {}},           {"$ 1", {}},
        {"$1 ", {}},         {"", {}},         {"$1a", {}},         {"$٣", {}},
    };
    // Only a dollar sign followed by ASCII digits that fit in 32 bits passes; leading zeros are
    // allowed, as '$0000000001' gives 1, but signs, spaces, trailing text, an Arabic-Indic digit
    // and 4294967296 are refused.
    for (auto c : cases) EXPECT_EQ(session::parse_tmux_session_number(c.id), c.number) << c.id;
}

TEST(Tmux, ListingLinesThatAreKeptOrSkipped) {
    std::string long_name(513, 'n');
    std::string max_name(512, 'n');
    // Each line is an id, one tab and a name; the inline notes mark the lines expected to be
    // dropped.
    std::string out = "$1\tmain\n"
                      "$2\t   \n"              // blank name
                      "$3\t" + long_name + "\n" // too long
                      "$4\t" + max_name + "\n"
                      "$5\ta\tb\n"               // a second TAB
                      "$+6\tplus\n$-7\tminus\n$\tlone\n$12345678901\televen\n"
                      "no tab here\n"
                      "$1\tagain\n"              // the same id text
                      "$01\tzero one\r\n"        // another id text
                      "$8\t  spaced name \n"
                      "$9\tbell\x07\n$10\tc1\xc2\x85\n"
                      "$11\tcafé ☕";
    // Status 0 with an empty error stream is a successful listing, so only per-line filtering
    // applies.
    auto list = session::interpret_tmux_list(0, bytes(out), {});
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& s : list) got.emplace_back(s.id, s.name);
    // Traced: the second $1 is dropped as a repeat and $01 is kept with its CR removed. $8 keeps
    // its spaces, and the lines holding a BEL or a C1 control are dropped. The last line counts
    // though it has no newline.
    std::vector<std::pair<std::string, std::string>> want = {
        {"$1", "main"}, {"$4", max_name}, {"$01", "zero one"}, {"$8", "  spaced name "}, {"$11", "café ☕"}};
    EXPECT_EQ(got, want);
}

TEST(Tmux, ListingEndings) {
    // Reduces each call to either the list size or the error's full chain, so success and failure
    // compare as strings.
    auto outcome = [](std::optional<std::uint32_t> status, std::string_view out, std::string_view err) {
        try {
            auto list = session::interpret_tmux_list(status, bytes(out), bytes(err));
            return "list of " + std::to_string(list.size());
        } catch (const Error& e) {
            return e.full_chain();
        }
    };
    const std::string none = "The remote host could not list tmux sessions";
    EXPECT_EQ(outcome(0, "", ""), "list of 0");
    EXPECT_EQ(outcome(0, "$1\ta\n$2\tb\n", "noise"), "list of 2");
    // Invalid UTF-8 on stdout fails the whole listing instead of dropping the line.
    EXPECT_EQ(outcome(0, "$1\t\xff\n", ""), "Invalid tmux session list output: invalid utf-8 sequence of 1 bytes from index 3");
    // Status 1 with a no-server or missing-socket message on stderr means no sessions; the CRLF
    // case shows the message may follow other lines.
    EXPECT_EQ(outcome(1, "", "no server running on /tmp/tmux-1000/default\n"), "list of 0");
    EXPECT_EQ(outcome(1, "", "warning\r\nno server running on /tmp/x\r\n"), "list of 0");
    EXPECT_EQ(outcome(1, "", "error connecting to /tmp/tmux-1000/default (No such file or directory)\n"), "list of 0");
    // Any other stderr text, a message missing its final space or led by an invalid byte, or
    // status 1 with stdout output, gives the generic failure.
    EXPECT_EQ(outcome(1, "", "error connecting to /tmp/tmux-1000/default (Permission denied)\n"), none);
    EXPECT_EQ(outcome(1, "", "no server running on\n"), none); // without the final space
    EXPECT_EQ(outcome(1, "", "\xff no server running on x\n"), none);
    EXPECT_EQ(outcome(1, "$1\ta\n", ""), none);
    // Status 127 is reported as tmux being unavailable, whatever stderr says.
    EXPECT_EQ(outcome(127, "", "sh: tmux: not found"), "TMUX_UNAVAILABLE: tmux is unavailable on the remote host");
    EXPECT_EQ(outcome(2, "$1\ta\n", ""), none);
    // A missing status fails even when stdout holds a valid line.
    EXPECT_EQ(outcome(std::nullopt, "$1\ta\n", ""), none);
}

} // namespace
} // namespace brackwen::test
