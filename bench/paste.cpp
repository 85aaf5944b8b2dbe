// A 10 MiB paste into a local shell, where `head -c` in raw mode reads it
// all. Ours: the call's JSON text as the window hands it over (the bytes as
// a list of numbers), parsed, routed to `write_session`, queued to the
// session and written to its pty. The reference: the same 10 MiB written
// straight into a pty master, with the same `head -c` on the other side, at
// the pace of a plain write loop. Each run is a process of its own, ours
// and the reference taking turns; prints the load, min, median and max of
// both rates, the ratio of the medians, and our peak memory during the call
// (the process's resident peak from just before the call to the shell's
// last byte, the call's own text included).
//
// What it models is the back end's share only: the call's whole text in
// one piece, as no window holds it (the window takes a long call in parts
// and keeps only what lies outside its byte lists). What it leaves out: the
// page and its web process, WebKit's own copies of the call while it
// crosses to the window (the engine's value, the message it came in), and
// GTK. bench/page_paste.py measures the window's process on the real path.
//
//   bench-paste [runs]      alternated runs of each side (default 5)

#include "app/setup.hpp"
#include "commands/channel_events.hpp"
#include "commands/router.hpp"
#include "platform/headless_shell.hpp"
#include "process_memory.hpp"
#include "run_spread.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t paste_size = 10 * 1024 * 1024;
const std::string reader = "stty raw -echo; printf 'RE''ADY\\n'; head -c " + std::to_string(paste_size) +
                           " >/dev/null; printf 'DO''NE\\n'";

// The same bytes on both sides, made afresh in each process.
template <class F>
void each_paste_byte(F f) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < paste_size; ++i) f(static_cast<std::uint8_t>(random()));
}

// The bytes as the window's JSON writes them: a list of numbers, written
// straight into the text (a JSON value of ten million numbers would weigh
// on the peak more than anything it measures).
std::string byte_list_text() {
    std::string text;
    text.reserve(paste_size * 4 + 2);
    text += '[';
    bool first = true;
    each_paste_byte([&](std::uint8_t b) {
        if (!first) text += ',';
        first = false;
        text += std::to_string(b);
    });
    text += ']';
    return text;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the shell printed, for waiting on a marker.
struct Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    void wait_for(const std::string& marker) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return text.find(marker) != std::string::npos; });
    }
};

// One paste of ours; prints "seconds peak_kib text_kib".
int ours() {
    auto data_dir = std::filesystem::temp_directory_path() / ("brackwen-bench-paste-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    Output output;
    shell::HeadlessShell shell({"main"}, data_message_json);
    shell.set_observer([&output](const shell::HeadlessShell::Message& m) {
        if (m.kind != shell::HeadlessShell::Message::Kind::channel) return;
        auto message = json::Value::parse(m.json, nullptr, false);
        if (!message.is_object() || message.value("type", "") != "data") return;
        std::lock_guard lock(output.mutex);
        for (const auto& b : message["bytes"]) output.text += static_cast<char>(b.get<int>());
        output.changed.notify_all();
    });
    Runtime runtime;
    App app(shell, runtime);
    manage_initial_states(app.states());
    Router router(app, build_command_table());
    setup(app, {"bench-paste"});

    // Parsed and routed as the window does it, on the event-loop side of the call.
    auto call = [&router](std::string text) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        auto payload = json::parse_call(text);
        text = std::string(); // the window lets go of the call's text once it is parsed
        auto name = payload["cmd"].get<std::string>();
        Invocation call{name, std::move(payload["args"]), std::string("main"),
                        [answer](bool ok, std::string json) { answer->set_value({ok, std::move(json)}); }};
        router.route(std::move(call));
        return future.get();
    };
    auto [opened, id] = call(R"({"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})");
    if (!opened) {
        std::fprintf(stderr, "connect_local_shell failed: %s\n", id.c_str());
        return 1;
    }
    auto session = json::Value::parse(id).get<std::string>();
    auto typed = reader + "\n";
    call(R"({"cmd":"write_session","args":{"sessionId":")" + session + R"(","data":)" +
         json::Value(std::vector<std::uint8_t>(typed.begin(), typed.end())).dump() + "}}");
    output.wait_for("READY");

    auto text = R"({"cmd":"write_session","args":{"sessionId":")" + session + R"(","data":)" + byte_list_text() + "}}";
    long text_kib = static_cast<long>(text.size() / 1024);
    reset_peak();
    auto start = Clock::now();
    auto [ok, answer] = call(std::move(text));
    output.wait_for("DONE");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = peak_kib();
    if (!ok) {
        std::fprintf(stderr, "write_session failed: %s\n", answer.c_str());
        return 1;
    }
    teardown(app);
    runtime.shutdown();
    std::filesystem::remove_all(data_dir);
    std::printf("%.6f %ld %ld\n", seconds, peak, text_kib);
    return 0;
}

// One plain write loop into a pty; prints "seconds".
int reference() {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(paste_size);
    each_paste_byte([&](std::uint8_t b) { bytes.push_back(b); });
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", reader.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    auto wait_for = [&](const std::string& marker) {
        char buf[4096];
        while (seen.find(marker) == std::string::npos) {
            auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    };
    if (!wait_for("READY")) return 1;
    auto start = Clock::now();
    for (std::size_t off = 0; off < bytes.size();) {
        auto n = ::write(master, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return 1;
        off += static_cast<std::size_t>(n);
    }
    if (!wait_for("DONE")) return 1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    std::printf("%.6f 0 0\n", seconds);
    return 0;
}

struct Figures {
    double seconds = 0;
    long peak_kib = 0;
    long text_kib = 0;
};

Figures run_side(const std::string& self, const char* side) {
    std::string command = self + " " + side;
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) throw std::runtime_error("cannot start " + command);
    Figures f;
    int read = std::fscanf(child, "%lf %ld %ld", &f.seconds, &f.peak_kib, &f.text_kib);
    if (::pclose(child) != 0 || read != 3) throw std::runtime_error(std::string("the ") + side + " run failed");
    return f;
}


} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--ours") return ours();
    if (argc == 2 && std::string(argv[1]) == "--reference") return reference();
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::printf("load average at the start: %s\n", load().c_str());
    std::vector<double> mine, theirs, peaks;
    long text_kib = 0;
    for (int i = 0; i < runs; ++i) {
        auto o = run_side(self, "--ours");
        auto r = run_side(self, "--reference");
        mine.push_back(static_cast<double>(paste_size) / 1e6 / o.seconds);
        theirs.push_back(static_cast<double>(paste_size) / 1e6 / r.seconds);
        peaks.push_back(static_cast<double>(o.peak_kib) / 1024.0);
        text_kib = o.text_kib;
    }
    auto m = spread(mine), t = spread(theirs), p = spread(peaks);
    std::printf("10 MiB paste into a local shell (head -c in raw mode), %d alternated runs, MB/s min / median / max:\n",
                runs);
    std::printf("  write_session, JSON text -> router -> session -> pty: %6.1f / %6.1f / %6.1f\n", m[0], m[1], m[2]);
    std::printf("  plain write loop into a pty (reference):              %6.1f / %6.1f / %6.1f\n", t[0], t[1], t[2]);
    std::printf("  ratio of the medians ours/reference: %.2f\n", m[1] / t[1]);
    std::printf("  our peak memory during the call: %.0f / %.0f / %.0f MiB (the call's text %.0f MiB of it; the window's "
                "growth, goal < 80, is bench/page_paste.py's)\n",
                p[0], p[1], p[2], static_cast<double>(text_kib) / 1024.0);
    return 0;
}
