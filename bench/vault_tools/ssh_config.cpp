// Reading a worst-case ~/.ssh/config (1,024 aliases, 16,384 lines near the
// 2 MiB budget, wildcard patterns built to make backtracking matchers slow)
// against `ssh -G` over the same aliases. Goal: ratio <= 0.2; peak RSS printed.

#include "storage/ssh_config.hpp"
#include "support/temp_dir.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

int main() {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / ".ssh");
    std::string text;
    std::string alias_pad(40, 'a');
    // Patterns of many stars over long runs of one letter, never matching.
    std::string hostile;
    for (int i = 0; i < 12; ++i) hostile += "*a";
    hostile += "*b";
    int lines = 0;
    for (int i = 0; i < 1024; ++i) {
        text += "Host " + alias_pad + std::to_string(i) + "\n";
        text += "  HostName h" + std::to_string(i) + ".example\n";
        lines += 2;
    }
    while (lines < 16384 - 2) {
        text += "Host " + hostile + " " + hostile + "\n";
        ++lines;
    }
    text += "Host *\n  User bench\n";
    if (text.size() > 2 * 1024 * 1024) {
        std::fprintf(stderr, "fixture too large: %zu\n", text.size());
        return 1;
    }
    std::ofstream(home.path() / ".ssh" / "config") << text;

    auto t0 = Clock::now();
    auto parsed = storage::parse_ssh_config_hosts(home.path() / ".ssh" / "config", home.path(), "bench", std::nullopt);
    double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::printf("ours: %.1f ms for %zu hosts\n", ours, parsed.hosts.size());
    std::fflush(stdout);

    // ssh -G once per alias, as the import answers for every alias; a sample
    // of them keeps the run short, scaled to all. Its matcher backtracks on
    // these patterns, so each call is cut off at 30 s: the figure is then a
    // lower bound.
    constexpr int sample = 2;
    bool cut = false;
    t0 = Clock::now();
    for (int i = 0; i < sample; ++i) {
        std::string cmd = "timeout 30 env -i HOME='" + home.path().string() +
                          "' USER=bench PATH=/usr/bin:/bin ssh -G -F '" + (home.path() / ".ssh" / "config").string() +
                          "' -- " + alias_pad + std::to_string(i * 512) + " </dev/null >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        if (rc != 0) cut = true;
    }
    double theirs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / sample * 1024;
    if (cut) std::printf("ssh -G hit the 30 s cut-off: its figure is a lower bound\n");

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("ssh_config %zu bytes, %zu hosts: ours %.1f ms, ssh -G over 1024 aliases %.1f ms (from %d), ratio %.3f "
                "(goal <= 0.2), peak RSS %ld KiB\n",
                text.size(), parsed.hosts.size(), ours, theirs, sample, ours / theirs, ru.ru_maxrss);
    return 0;
}
