// `list_hosts` over a library of 10,000 hosts in 100 folders, through the
// real router, inside one process; the answer text is kept, not printed.
// Ours is timed as this thread's CPU time (other load on the machine barely
// moves it), whole and for the store's query alone, and by the wall clock.
// Beside it, taking turns with it: the sqlite3 shell writing the same rows
// as JSON, timed by the wall clock of its whole process (start, open the
// file, query, print), which is no like-for-like figure for ours: it shows
// the order of the work, not a ratio. Prints the load at the start and min,
// median and max of each.
//
//   bench-host-library [rounds]      rounds (default 20), alternated with the shell's
//   BENCH_NO_SHELL=1 bench-host-library   ours alone

#include "commands/app_state.hpp"
#include "storage/host_store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"
#include "../run_spread.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

// This thread's CPU time: other load on the machine barely moves it.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

namespace {

constexpr int folders = 100;
constexpr int hosts = 10'000;

void fill(storage::HostStore& store) {
    std::vector<FolderEntry> made;
    for (int f = 0; f < folders; ++f) made.push_back(store.create_folder("Folder " + std::to_string(f), std::nullopt));
    std::vector<SaveHostPayload> all(hosts);
    for (int i = 0; i < hosts; ++i) {
        auto& p = all[static_cast<std::size_t>(i)];
        p.label = "host-" + std::to_string(i);
        p.group = "";
        p.folder_id = made[static_cast<std::size_t>(i % folders)].id;
        p.host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        p.port = 22;
        p.username = i % 3 ? "deploy" : "root";
        p.auth_type = i % 2 ? AuthType::key : AuthType::password;
        if (i % 2) p.private_key_path = "/home/u/.ssh/id_ed25519";
        else p.password = "secret";
        if (i % 5 == 0) p.proxy_jump = "bastion";
        p.color_tag = "#38bdf8";
    }
    // One transaction for all of them.
    store.apply_import(all, [&](const std::vector<HostEntry>&) { return std::vector<bool>(all.size(), true); });
}

double sqlite3_shell_ms(const std::filesystem::path& db) {
    const std::string command =
        "sqlite3 -json " + db.string() +
        " 'SELECT id, label, group_name, folder_id, protocol, host, port, username, auth_type, "
        "encrypted_password IS NOT NULL, private_key_path, encrypted_passphrase IS NOT NULL, ftps_implicit, "
        "default_remote_dir, proxy_jump, color_tag, last_connected_at FROM hosts ORDER BY group_name, label' "
        "> /dev/null";
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "min / median / max"
std::string spread_ms(std::vector<double> v) {
    auto [low, median, high] = spread(std::move(v));
    char text[96];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f ms", low, median, high);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    testing::TempDir dir;
    auto store = storage::HostStore::open(dir.path());
    fill(*store);

    testing::AppHarness h;
    h.app.states().manage(std::make_shared<AppState>(AppState{store, nullptr, nullptr, nullptr}));

    const bool with_shell = std::getenv("BENCH_NO_SHELL") == nullptr;
    std::printf("load average at the start: %s\n", load().c_str());
    std::vector<double> times, cpu_times, query_times, shell_times;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string answer;
        auto start = Clock::now();
        const double cpu_start = cpu_ms();
        Invocation call{"list_hosts", json::Value::object(), "main",
                        [&answer](bool ok, std::string text) { answer = ok ? std::move(text) : "error " + text; }};
        h.router.route(std::move(call));
        cpu_times.push_back(cpu_ms() - cpu_start);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const double query_start = cpu_ms();
        auto entries = store->list_hosts();
        query_times.push_back(cpu_ms() - query_start);
        if (answer.rfind("error", 0) == 0) {
            std::fprintf(stderr, "list_hosts failed: %s\n", answer.c_str());
            return 1;
        }
        answer_bytes = answer.size();
        if (with_shell) shell_times.push_back(sqlite3_shell_ms(dir.path() / "hosts.db"));
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("list_hosts, %d hosts in %d folders, %d %s, answer %zu bytes, min / median / max:\n", hosts, folders,
                rounds, with_shell ? "rounds alternated with the sqlite3 shell" : "rounds", answer_bytes);
    std::printf("  ours, CPU time:                  %s\n", spread_ms(cpu_times).c_str());
    std::printf("  of which the store's query:      %s\n", spread_ms(query_times).c_str());
    std::printf("  ours, wall clock:                %s\n", spread_ms(times).c_str());
    if (!shell_times.empty() && *std::min_element(shell_times.begin(), shell_times.end()) > 0)
        std::printf("  sqlite3 -json, a whole process's wall clock (start, open, query, print; not like for like): %s\n",
                    spread_ms(shell_times).c_str());
    std::sort(cpu_times.begin(), cpu_times.end());
    std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("goal: median CPU time under 20 ms: %s\n", cpu_times[cpu_times.size() / 2] < 20 ? "met" : "NOT met");
    return 0;
}
