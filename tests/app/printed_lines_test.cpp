// What a script's wait_for can still find among the harness's printed lines,
// and that a long script which waits now and then keeps no more of them.

#include "app/printed_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brackwen {
namespace {

using namespace std::chrono_literals;

// One script's steps as the harness takes them: "print X" (a line printed),
// "call" (a call, a pause or a dialog), "wait X" (found at once) and
// "miss X" (not found).
struct Script {
    const char* name;
    std::vector<std::string> steps;
};

void take_step(PrintedLines& lines, const std::string& step) {
    auto space = step.find(' ');
    auto what = step.substr(0, space);
    auto text = space == std::string::npos ? std::string() : step.substr(space + 1);
    if (what == "print") {
        lines.add(text);
    } else if (what == "call") {
        lines.step(false);
    } else {
        lines.step(true);
        EXPECT_EQ(lines.wait_for({text}, 0ms), what == "wait") << step;
    }
}

TEST(PrintedLines, AWaitFindsWhatWasPrintedSinceTheScriptWentOnPastThePreviousWait) {
    const Script cases[] = {
        {"a line printed before the first wait", {"print a", "call", "call", "wait a"}},
        {"calls between two lines and the wait", {"print a", "call", "print b", "call", "wait a", "wait b"}},
        {"waits in a row share their lines, answered in any order",
         {"call", "print call 4", "print call 3", "wait call 3", "wait call 4", "wait call 3"}},
        {"a step after a wait lets the earlier lines go",
         {"print a", "wait a", "call", "miss a", "print b", "wait b"}},
        {"lines printed between a wait and the next step go too",
         {"print a", "wait a", "print b", "call", "miss b"}},
        {"a line printed after the step is kept", {"print a", "wait a", "call", "print a", "wait a"}},
        {"nothing printed", {"miss a", "call", "miss a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintedLines lines;
        for (const auto& step : c.steps) take_step(lines, step);
    }
}

TEST(PrintedLines, SeveralTextsMustShareOneLine) {
    PrintedLines lines;
    lines.add(R"({"channel":1,"message":{"status":"running"}})");
    lines.add(R"({"channel":2,"message":{"status":"completed"}})");
    lines.step(true);
    EXPECT_FALSE(lines.wait_for({"\"channel\":1,", "completed"}, 0ms));
    EXPECT_TRUE(lines.wait_for({"\"channel\":2,", "completed"}, 0ms));
}

TEST(PrintedLines, AWaitEndsOnALinePrintedWhileItWaits) {
    PrintedLines lines;
    lines.step(true);
    std::thread printer([&] {
        for (int i = 0; i < 50; ++i) lines.add("noise " + std::to_string(i));
        lines.add("Shell exited");
    });
    EXPECT_TRUE(lines.wait_for({"Shell exited"}, 30s));
    printer.join();
    EXPECT_FALSE(lines.wait_for({"never printed"}, 20ms));
}

// A connect, some output, a close and a wait for the end, 10,000 times:
// what is kept stays what one cycle prints.
TEST(PrintedLines, ALongScriptThatWaitsKeepsOneCyclesLines) {
    PrintedLines lines;
    const std::string output = R"({"channel":1,"message":{"data":[)" + std::string(1800, '7') + "]}}";
    std::size_t most = 0;
    for (int cycle = 0; cycle < 10'000; ++cycle) {
        lines.step(false); // connect
        lines.add(R"({"call":1,"ok":"session"})");
        lines.add(output);
        lines.step(false); // close
        lines.add(R"({"channel":1,"message":{"state":"closed","message":"Remote shell exited"}})");
        lines.step(true);
        ASSERT_TRUE(lines.wait_for({"Remote shell exited"}, 0ms)) << cycle;
        most = std::max(most, lines.kept_bytes());
    }
    EXPECT_LE(lines.kept_lines(), 3u);
    EXPECT_LT(most, 2 * output.size());
}

} // namespace
} // namespace brackwen
