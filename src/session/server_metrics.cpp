/*
 * Holds the shell script that prints CPU, MEM and DISK lines from /proc and df, and parses that
 * output into a ServerMetricsSample. Parsing first rejects ill-formed UTF-8, then reads each known
 * line once, checks the totals against each other, and converts kibibyte figures to bytes. Every
 * failure throws Error.
 */
#include "session/server_metrics.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace brackwen::session {
namespace {

// LC_ALL=C keeps the tools' output in a fixed form. The script exits 42 when either /proc file is
// unreadable or the first stat line is not the aggregate cpu line, and exits 43 when df prints
// fewer than two lines. The meminfo loop stops at MemAvailable, so a host without that line prints
// MEM with one number and the parser throws Incomplete metrics output.
constexpr std::string_view script =
    "/bin/sh -c '\n"
    "LC_ALL=C\n"
    "export LC_ALL\n"
    "[ -r /proc/stat ] && [ -r /proc/meminfo ] || exit 42\n"
    "read -r signature user nice system idle iowait irq softirq steal remaining < /proc/stat || exit 42\n"
    "[ \"$signature\" = cpu ] || exit 42\n"
    "printf \"CPU %s %s %s %s %s %s %s %s\\n\" \"$user\" \"$nice\" \"$system\" \"$idle\" \"$iowait\" \"$irq\" "
    "\"$softirq\" \"$steal\"\n"
    "total_memory= available_memory=\n"
    "while read -r key value rest; do\n"
    "    case \"$key\" in\n"
    "        MemTotal:) total_memory=$value ;;\n"
    "        MemAvailable:) available_memory=$value; break ;;\n"
    "    esac\n"
    "done < /proc/meminfo\n"
    "printf \"MEM %s %s\\n\" \"$total_memory\" \"$available_memory\"\n"
    "df -Pk / | {\n"
    "    read -r header && read -r filesystem total used rest || exit 43\n"
    "    printf \"DISK %s %s\\n\" \"$total\" \"$used\"\n"
    "}\n"
    "'";
// Pins the script's length, so any change to its bytes fails the build until the figure is
// updated.
static_assert(script.size() == 729);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every character is checked before any arithmetic, so a token like 99999999999999999999x reports
// an invalid digit rather than overflow; a lone + or an empty token is also invalid.
std::uint64_t parse_u64(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) throw Error("invalid digit found in string");
    for (char c : token)
        if (c < '0' || c > '9') throw Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : token) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit exceeds the maximum exactly when value > (max-digit)/10. Once that
        // happens the loop stops accumulating but keeps running, so 18446744073709551616 throws
        // number too large.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
        if (!too_large) value = value * 10 + digit;
    }
    if (too_large) throw Error("number too large to fit in target type");
    return value;
}

// Exactly `n` numbers, then nothing but blanks.
std::vector<std::uint64_t> read_numbers(std::string_view text, std::size_t n) {
    // Tokens are split on blanks; with n=2, the text 5 throws Incomplete metrics output and 5 7 9
    // throws Unexpected metrics output.
    std::vector<std::uint64_t> out;
    std::size_t at = 0;
    while (out.size() < n) {
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at == text.size()) throw Error("Incomplete metrics output");
        std::size_t end = at;
        while (end < text.size() && !is_blank(text[end])) ++end;
        out.push_back(parse_u64(text.substr(at, end - at)));
        at = end;
    }
    for (; at < text.size(); ++at)
        if (!is_blank(text[at])) throw Error("Unexpected metrics output");
    return out;
}

std::uint64_t kib_to_bytes(std::uint64_t kib) {
    // 2^54 KiB is 2^64 bytes, so every value below the bound multiplies by 1024 without overflow.
    if (kib >= (std::uint64_t{1} << 54)) throw Error("Invalid metrics size");
    return kib * 1024;
}

} // namespace

std::string_view server_metrics_script() { return script; }

std::string utf8_error_description(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = decode_utf8(text, i);
        if (step.code_point >= 0) {
            i += step.length;
            continue;
        }
        // A lead byte whose sequence is cut off by the end of the text is incomplete.
        auto lead = static_cast<unsigned char>(text[i]);
        // Expected length comes from the lead byte: F0 to F4 means four bytes, E0 to EF three, and
        // C2 to DF two. Any other lead gets zero and is reported as one bad byte.
        std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
        std::size_t valid = 1;
        while (want && i + valid < text.size() && valid < want &&
               (static_cast<unsigned char>(text[i + valid]) & 0xC0) == 0x80)
            ++valid;
        // A sequence counts as cut off only when its continuation bytes run to the end of the
        // text. The bytes E2 82 are incomplete from index 0, while E2 82 41 are an invalid
        // sequence of 2 bytes from index 0.
        if (want && i + valid == text.size() && valid < want)
            return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        std::size_t bad = want ? std::max<std::size_t>(1, valid) : 1;
        return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    return {};
}

std::pair<std::uint64_t, std::uint64_t> parse_metrics_pair(std::string_view text) {
    auto numbers = read_numbers(text, 2);
    return {numbers[0], numbers[1]};
}

ServerMetricsSample parse_server_metrics(std::span<const std::uint8_t> output) {
    std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
    if (auto fault = utf8_error_description(text); !fault.empty()) throw Error(fault).wrap("Invalid metrics output");

    std::optional<std::vector<std::uint64_t>> cpu;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> mem, disk;
    std::size_t start = 0;
    // Lines are split on \n, and a trailing \r is removed only from lines that a \n ended. Lines
    // shorter than four bytes and unknown prefixes are skipped, and a repeated CPU, MEM or DISK
    // line throws.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() < 4) continue;
        if (line.starts_with("CPU ")) {
            if (cpu) throw Error("Duplicate CPU output");
            cpu = read_numbers(line.substr(4), 8);
        } else if (line.starts_with("MEM ")) {
            if (mem) throw Error("Duplicate memory output");
            mem = parse_metrics_pair(line.substr(4));
        } else if (line.starts_with("DISK ")) {
            if (disk) throw Error("Duplicate disk output");
            disk = parse_metrics_pair(line.substr(5));
        }
    }
    if (!cpu) throw Error("CPU metrics missing");
    if (!mem) throw Error("Memory metrics missing");
    if (!disk) throw Error("Root disk metrics missing");

    // The eight counters are summed with an overflow check, which also keeps idle plus iowait
    // below from overflowing.
    std::uint64_t total = 0;
    for (auto v : *cpu)
        if (__builtin_add_overflow(total, v, &total)) throw Error("Invalid CPU counters");
    auto [mem_total, mem_available] = *mem;
    auto [disk_total, disk_used] = *disk;
    // Zero totals are rejected, and available memory or used disk above its total throws, so the
    // subtraction below cannot wrap.
    if (mem_total == 0 || total == 0 || disk_total == 0) throw Error("Invalid metrics totals");
    if (mem_available > mem_total || disk_used > disk_total) throw Error("Inconsistent metrics");

    ServerMetricsSample sample;
    sample.cpu_total_ticks = total;
    sample.cpu_idle_ticks = (*cpu)[3] + (*cpu)[4];
    sample.memory_total_bytes = kib_to_bytes(mem_total);
    // MEM 8000000 2000000 gives 6000000 KiB used, which is 6144000000 bytes.
    sample.memory_used_bytes = kib_to_bytes(mem_total - mem_available);
    sample.disk_total_bytes = kib_to_bytes(disk_total);
    sample.disk_used_bytes = kib_to_bytes(disk_used);
    return sample;
}

} // namespace brackwen::session
