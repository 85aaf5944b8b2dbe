// One preview at its limits: 32 PuTTY exports near the 2 MiB cap (UTF-16,
// as regedit writes them) holding 1,024 sessions in all, classified against
// 10,000 saved hosts. No other tool does this work, so the goals are
// absolute: under 1 s and under 100 MB peak RSS.

#include "profile_import/preview.hpp"
#include "storage/host_store.hpp"
#include "support/temp_dir.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

// Each input byte becomes one little-endian UTF-16 code unit (the byte, then a zero) after the FF
// FE byte-order mark, so a 10-byte text takes 22 bytes; this holds only for ASCII input, where
// each byte is a whole character.
std::string utf16le_with_bom(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + ascii.size() * 2);
    for (char c : ascii) out += c, out += '\0';
    return out;
}

// This thread's CPU time: other load on the machine barely moves it.
double cpu_ms() {
    // Time this thread has spent on the CPU, in milliseconds: seconds times 1,000 plus nanoseconds
    // divided by 1,000,000.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace

int main() {
    testing::TempDir dir;
    auto store = storage::HostStore::open(dir.path() / "data");
    std::vector<SaveHostPayload> library(10000);
    for (int i = 0; i < 10000; ++i) {
        auto& p = library[static_cast<std::size_t>(i)];
        p.label = "saved-" + std::to_string(i);
        p.group = "Bench";
        p.host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        p.port = 22;
        p.username = "ops";
        p.auth_type = AuthType::agent;
        p.color_tag = "#38bdf8";
    }
    // The callback answers true for each of the 10,000 entries.
    store->apply_import(library, [&](const std::vector<HostEntry>&) { return std::vector<bool>(library.size(), true); });

    const std::string key = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";
    std::vector<std::string> files;
    // 32 files of 32 sessions each give 1,024 sessions numbered n = f*32+s, from 0 to 1023; n =
    // 1023 has host 10.2.4.23.
    for (int f = 0; f < 32; ++f) {
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
        for (int s = 0; s < 32; ++s) {
            int n = f * 32 + s;
            text += "[" + key + "session%20" + std::to_string(n) + "]\r\n\"HostName\"=\"10.2." +
                    std::to_string(n / 250) + "." + std::to_string(n % 250) + "\"\r\n\"UserName\"=\"ops\"\r\n" +
                    "\"PortNumber\"=dword:00000016\r\n\"Protocol\"=\"ssh\"\r\n";
        }
        // Values PuTTY also writes, ignored by the reader, up to the cap.
        std::string filler = "[" + key + "session%20" + std::to_string(f * 32) + "\\Filler]\r\n";
        // The filler sits under a subkey of each file's first session.
        text += filler;
        std::string line = "\"TerminalModes\"=\"" + std::string(200, 'x') + "\"\r\n";
        while ((text.size() + line.size()) * 2 + 2 <= profile_import::session_file_max_bytes) text += line;
        auto path = dir.path() / ("export-" + std::to_string(f) + ".reg");
        std::ofstream(path, std::ios::binary) << utf16le_with_bom(text);
        files.push_back(path.string());
    }

    // Wall time and thread CPU time are taken at the same three points, splitting reading from
    // listing and classifying.
    auto t0 = Clock::now();
    double c0 = cpu_ms();
    auto collected = profile_import::collect_import_files(files);
    auto t1 = Clock::now();
    double c1 = cpu_ms();
    auto saved = store->list_hosts();
    auto statuses = profile_import::build_import_preview(collected.profiles, saved);
    auto t2 = Clock::now();
    double c2 = cpu_ms();
    std::size_t ready = std::count(statuses.begin(), statuses.end(), ProfileImportHostStatus::ready);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double read_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double classify_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    // On Linux ru_maxrss is in KiB, so this is MiB, compared with the 100 goal.
    double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::printf("read 32 files: %.1f ms; list %zu saved hosts and classify %zu profiles (%zu ready): %.1f ms\n",
                read_ms, saved.size(), collected.profiles.size(), ready, classify_ms);
    std::printf("total %.1f ms (goal < 1000), peak RSS %.1f MB (goal < 100)\n", read_ms + classify_ms, peak_mb);
    std::printf("CPU time: read %.1f ms, list and classify %.1f ms\n", c1 - c0, c2 - c1);
    // Exits with 1 unless all 1,024 profiles were read, every one is ready, the total stays under
    // 1,000 ms and the peak under 100.
    bool ok = collected.profiles.size() == 1024 && ready == 1024 && read_ms + classify_ms < 1000 && peak_mb < 100;
    return ok ? 0 : 1;
}
