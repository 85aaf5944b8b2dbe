// The metrics script's output parser and the ending of a script run, as tables.

#include "core/error.hpp"
#include "session/exec_capture.hpp"
#include "session/metrics_sampling.hpp"
#include "session/server_metrics.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

namespace brackwen::test {
namespace {

using brackwen::testing::bytes;

// Returns the error's full chain, or "<parsed>" when the text parses, so that each table row
// compares a single string.
std::string failure(std::string_view text) {
    try {
        session::parse_server_metrics(bytes(text));
        return "<parsed>";
    } catch (const Error& e) {
        return e.full_chain();
    }
}

// The counters sum to 1 + 2 + ... + 8 = 36, the total ticks the tests expect; the parser reports 9
// of them as idle.
constexpr std::string_view cpu = "CPU 1 2 3 4 5 6 7 8\n";
// Read in KiB: the total is 1000 * 1024 = 1024000 bytes, and used is (1000 - 250) * 1024 = 768000.
constexpr std::string_view mem = "MEM 1000 250\n";
// Total and used, both in KiB: 2000 * 1024 = 2048000 and 500 * 1024 = 512000.
constexpr std::string_view disk = "DISK 2000 500\n";

std::string with(std::string_view c, std::string_view m, std::string_view d) {
    return std::string(c) + std::string(m) + std::string(d);
}

TEST(ServerMetrics, ScriptIsTheFixedCommand) {
    auto script = session::server_metrics_script();
    // The size, the ends, the line count and the CPU format line together pin the script, so any
    // edit to it fails here.
    EXPECT_EQ(script.size(), 729u);
    EXPECT_TRUE(script.starts_with("/bin/sh -c '\nLC_ALL=C\n"));
    EXPECT_TRUE(script.ends_with("\n}\n'"));
    EXPECT_NE(script.find("printf \"CPU %s %s %s %s %s %s %s %s\\n\""), std::string_view::npos);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 19);
}

TEST(ServerMetrics, ValidOutputsGiveTheSample) {
    // Blank and unknown lines, records in any order, tabs, a CR before the newline, extra spaces,
    // a leading plus and a missing final newline all still parse.
    const std::string cases[] = {
        with(cpu, mem, disk),
        "\nsome banner\nDISK 2000\t 500\r\n\nCPU  1 2\t3 4 5 6 7 8 \r\nother\nMEM +1000 250",
        with("CPU 1 2 3 4 5 6 7 8", "\nMEM 1000 250", "\nDISK 2000 500\n"),
    };
    for (const auto& text : cases) {
        auto s = session::parse_server_metrics(bytes(text));
        EXPECT_EQ(s.cpu_total_ticks, 36u) << text;
        EXPECT_EQ(s.cpu_idle_ticks, 9u);
        EXPECT_EQ(s.memory_total_bytes, 1024000u);
        EXPECT_EQ(s.memory_used_bytes, 768000u);
        EXPECT_EQ(s.disk_total_bytes, 2048000u);
        EXPECT_EQ(s.disk_used_bytes, 512000u);
    }
    // 18014398509481983 KiB is the largest total accepted. One more is 2^54, and 2^54 * 1024 =
    // 2^64 no longer fits in 64 bits, which gives "Invalid metrics size" in the failure table.
    auto full = session::parse_server_metrics(bytes(with(cpu, "MEM 18014398509481983 1\n", "DISK 10 10\n")));
    EXPECT_EQ(full.memory_total_bytes, 18014398509481983ull * 1024);
    // A used value equal to the total is accepted.
    EXPECT_EQ(full.disk_used_bytes, full.disk_total_bytes);
}

// Record names match by case and as whole words. A short record is incomplete and a long one
// unexpected. The first bad number decides the error, and counters whose sum passes 64 bits are
// invalid. Duplicates are found before any record is called missing, and missing records are
// checked in the order CPU, memory, disk. The UTF-8 index 47 is the length of the three valid
// lines: 20 + 13 + 14.
TEST(ServerMetrics, EveryFailureHasItsMessage) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "CPU metrics missing"},
        {with("cpu 1 2 3 4 5 6 7 8\n", mem, disk), "CPU metrics missing"},
        {with(cpu, "", disk), "Memory metrics missing"},
        {with(cpu, mem, "DISK\n"), "Root disk metrics missing"},
        {with(cpu, mem, "DISKS 1 2\n"), "Root disk metrics missing"},
        {with(cpu, mem, "DISK \n"), "Incomplete metrics output"},
        {with(cpu, "MEM 1000 \n", disk), "Incomplete metrics output"},
        {with("CPU 1 2 3 4 5 6 7\n", mem, disk), "Incomplete metrics output"},
        {with(cpu, "MEM 1000 250 0\n", disk), "Unexpected metrics output"},
        {with(cpu, "MEM 1000 x\n", disk), "invalid digit found in string"},
        {with(cpu, "MEM -1 250\n", disk), "invalid digit found in string"},
        {with(cpu, "MEM + 250\n", disk), "invalid digit found in string"},
        {with(cpu, "MEM ++1 250\n", disk), "invalid digit found in string"},
        {with(cpu, "MEM 18446744073709551616 1\n", disk), "number too large to fit in target type"},
        {with(cpu, "MEM 1 x 3\n", disk), "invalid digit found in string"}, // the first bad token decides
        {with(cpu, mem, disk) + std::string(cpu), "Duplicate CPU output"},
        {"MEM 1 1\nMEM 1 1\n", "Duplicate memory output"}, // before any CPU line is missed
        {with(cpu, mem, disk) + std::string(disk), "Duplicate disk output"},
        {with("CPU 18446744073709551615 1 0 0 0 0 0 0\n", mem, disk), "Invalid CPU counters"},
        {with("CPU 0 0 0 0 0 0 0 0\n", mem, disk), "Invalid metrics totals"},
        {with(cpu, "MEM 0 0\n", disk), "Invalid metrics totals"},
        {with(cpu, mem, "DISK 0 0\n"), "Invalid metrics totals"},
        {with(cpu, "MEM 100 200\n", disk), "Inconsistent metrics"},
        {with(cpu, mem, "DISK 10 11\n"), "Inconsistent metrics"},
        {with(cpu, "MEM 18014398509481984 1\n", disk), "Invalid metrics size"},
        {with(cpu, mem, "DISK 18014398509481984 0\n"), "Invalid metrics size"},
        {with(cpu, mem, disk) + "\xff", "Invalid metrics output: invalid utf-8 sequence of 1 bytes from index 47"},
        {with(cpu, mem, disk) + "\xe2\x82", "Invalid metrics output: incomplete utf-8 byte sequence from index 47"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(ServerMetrics, ExitStatusDecidesBeforeTheOutput) {
    // Builds an ExecCapture from the given status and standard output, then returns either the CPU
    // total or the error chain.
    auto ending = [](std::optional<std::uint32_t> status, std::string_view out) -> std::string {
        session::ExecCapture capture;
        capture.exit_status = status;
        capture.out = bytes(out);
        try {
            auto s = session::interpret_metrics_run(capture);
            return std::to_string(s.cpu_total_ticks);
        } catch (const Error& e) {
            return e.full_chain();
        }
    };
    auto good = with(cpu, mem, disk);
    // Only status 0 reaches the parser. Status 42 names the missing /proc, and any other status,
    // or none at all, gives the general message even when the output is good.
    EXPECT_EQ(ending(0, good), "36");
    EXPECT_EQ(ending(0, ""), "CPU metrics missing");
    EXPECT_EQ(ending(42, good), "Metrics require a remote Linux host with /proc available");
    EXPECT_EQ(ending(43, good), "The remote host could not provide metrics");
    EXPECT_EQ(ending(1, good), "The remote host could not provide metrics");
    EXPECT_EQ(ending(std::nullopt, good), "The remote host could not provide metrics");
}

} // namespace
} // namespace brackwen::test
