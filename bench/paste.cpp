// A 10 MiB paste into a local shell. Ours: the call's JSON text as the
// window hands it over (the bytes as a list of numbers), parsed, routed to
// `write_session`, queued to the session and written to its pty, where
// `head -c` in raw mode reads it all. The reference: the same 10 MiB written
// straight into a pty master, with the same `head -c` on the other side, at
// the pace of a plain write loop. Prints MB/s of both and the ratio, and our
// peak memory.

#include "app/setup.hpp"
#include "commands/channel_events.hpp"
#include "commands/router.hpp"
#include "platform/headless_shell.hpp"
#include "process_memory.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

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

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t paste_size = 10 * 1024 * 1024;
const std::string reader = "stty raw -echo; printf 'RE''ADY\\n'; head -c " + std::to_string(paste_size) +
                           " >/dev/null; printf 'DO''NE\\n'";


std::vector<std::uint8_t> paste_bytes() {
    std::vector<std::uint8_t> bytes(paste_size);
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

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

double ours(const std::vector<std::uint8_t>& bytes) {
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

    auto call = [&router](const std::string& text) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        // Parsed and routed as the window does it, on the event-loop side of the call.
        auto payload = json::parse_call(text);
        auto name = payload["cmd"].get<std::string>();
        Invocation call{name, std::move(payload["args"]), std::string("main"),
                        [answer](bool ok, std::string json) { answer->set_value({ok, std::move(json)}); }};
        router.route(std::move(call));
        return future.get();
    };
    auto [opened, id] = call(R"({"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}})");
    if (!opened) {
        std::fprintf(stderr, "connect_local_shell failed: %s\n", id.c_str());
        std::exit(1);
    }
    auto session = json::Value::parse(id).get<std::string>();
    auto typed = reader + "\n";
    call(R"({"cmd":"write_session","args":{"sessionId":")" + session + R"(","data":)" +
         json::Value(std::vector<std::uint8_t>(typed.begin(), typed.end())).dump() + "}}");
    output.wait_for("READY");

    // The window's text of the call: the bytes as a list of numbers.
    auto text = R"({"cmd":"write_session","args":{"sessionId":")" + session + R"(","data":)" + json::Value(bytes).dump() + "}}";
    auto start = Clock::now();
    auto [ok, answer] = call(text);
    output.wait_for("DONE");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) std::fprintf(stderr, "write_session failed: %s\n", answer.c_str());
    teardown(app);
    runtime.shutdown();
    std::filesystem::remove_all(data_dir);
    return seconds;
}

double reference(const std::vector<std::uint8_t>& bytes) {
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
            if (n <= 0) return;
            seen.append(buf, static_cast<std::size_t>(n));
        }
    };
    wait_for("READY");
    auto start = Clock::now();
    for (std::size_t off = 0; off < bytes.size();) {
        auto n = ::write(master, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    wait_for("DONE");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

} // namespace

int main() {
    auto bytes = paste_bytes();
    double mib = static_cast<double>(paste_size) / 1e6;
    double theirs = reference(bytes);
    double mine = ours(bytes);
    std::printf("10 MiB paste into a local shell (head -c in raw mode):\n");
    std::printf("  write_session, JSON text -> router -> session -> pty: %7.1f MB/s (%.3f s)\n", mib / mine, mine);
    std::printf("  plain write loop into a pty (reference):              %7.1f MB/s (%.3f s)\n", mib / theirs, theirs);
    std::printf("  ratio ours/reference: %.2f; peak memory %ld MiB\n", theirs / mine, peak_kib() / 1024);
    return 0;
}
