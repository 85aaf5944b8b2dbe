// Streams 64 MiB of base64 from a local shell through the real pty pump and
// event sink into a channel that writes each message as the window shell
// hands it to the page, and prints MB/s, the ratio to `script -qfc CMD
// /dev/null` in the same run and our peak memory; once more with the page
// holding everything back for the first 2 s, where memory must stay bounded.
// Last, how long `exit` takes to reach "Shell exited", alone and with a
// background job that keeps the pty open.

#include "platform/page_messages.hpp"
#include "session/local_shell.hpp"
#include "process_memory.hpp"

#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

// 48 MiB of zeros make 64 MiB of base64 text.
const std::string stream_command = "head -c 48M /dev/zero | base64";
constexpr std::uint32_t cols = 200;
constexpr std::uint32_t rows = 50;

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the page receives, and the session's end.
struct Page {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t payload = 0;
    std::uint64_t text_bytes = 0;
    std::string recent; // the last few KiB of output, for waiting on a marker
    std::optional<std::string> end;
    Clock::time_point ended_at;
};

struct Shell {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool blocking{1};
    std::thread runner;
    std::shared_ptr<Page> page = std::make_shared<Page>();
    std::optional<session::OpenedLocalShell> opened;

    explicit Shell(session::Congestion congestion = {}) {
        runner = std::thread([this] { io.run(); }); // one worker: the pump's strand is serial anyway
        session::LocalShellRequest request;
        request.cols = cols;
        request.rows = rows;
        request.sender = [page = page](const SessionEvent& event) {
            auto* data = std::get_if<DataEvent>(&event);
            std::string text = data ? shell::page_data_message(1, data->bytes) : shell::page_channel_message(1, dump(event));
            std::lock_guard lock(page->mutex);
            page->text_bytes += text.size();
            if (data) {
                page->payload += data->bytes.size();
                page->recent.append(data->bytes.begin(), data->bytes.end());
                if (page->recent.size() > 8192) page->recent.erase(0, page->recent.size() - 4096);
            }
            auto* status = std::get_if<StatusEvent>(&event);
            if (status && (status->state == "closed" || status->state == "error")) {
                page->end = status->message.value_or("");
                page->ended_at = Clock::now();
            }
            page->changed.notify_all();
        };
        request.congestion = std::move(congestion);
        request.executor = io.get_executor();
        request.blocking_executor = blocking.get_executor();
        opened = session::open_local_shell(std::move(request));
    }
    ~Shell() {
        opened.reset(); // closes the input queue: a shell still running ends
        work.reset();
        runner.join();
        blocking.join();
    }

    void type(const std::string& text) {
        session::InputSender input = opened->parts.input;
        auto send = [input, text]() -> asio::awaitable<void> {
            session::SessionInput message = session::InputData{std::vector<std::uint8_t>(text.begin(), text.end())};
            co_await input.send(std::move(message));
        };
        asio::co_spawn(io, send(), asio::use_future).get();
    }
    void wait_for_output(const std::string& marker) {
        std::unique_lock lock(page->mutex);
        page->changed.wait(lock, [&] { return page->recent.find(marker) != std::string::npos || page->end; });
    }
    std::string wait_end() {
        std::unique_lock lock(page->mutex);
        page->changed.wait(lock, [&] { return page->end.has_value(); });
        return *page->end;
    }
};

struct Measured {
    double seconds = 0;
    std::uint64_t payload = 0;
    std::uint64_t text_bytes = 0;
    long peak = 0;
    std::string end;
};

Measured stream_ours(std::chrono::milliseconds hold) {
    reset_peak();
    auto start = Clock::now();
    session::Congestion congestion;
    if (hold.count() > 0) congestion = [until = start + hold] { return Clock::now() < until; };
    Measured out;
    {
        Shell shell(std::move(congestion));
        shell.type(stream_command + "; exit\n");
        out.end = shell.wait_end();
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard lock(shell.page->mutex);
        out.payload = shell.page->payload;
        out.text_bytes = shell.page->text_bytes;
    }
    out.peak = peak_kib();
    return out;
}

double stream_script() {
    std::string command = "script -qfc '" + stream_command + "' /dev/null >/dev/null";
    auto start = Clock::now();
    int rc = std::system(command.c_str());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) std::printf("(script failed: %s)\n", command.c_str());
    return seconds;
}

void report(const char* what, const Measured& ours, double ours_seconds, double script_seconds) {
    // Both read the same pty output (LF made CR LF), so ours counts for both.
    double ours_mbs = ours.payload / ours_seconds / 1e6;
    double script_mbs = ours.payload / script_seconds / 1e6;
    std::printf("%s\n", what);
    std::printf("  ours:   %.1f MB in %.2f s = %.1f MB/s (page text %.1f MB, end: %s), peak RSS %.1f MiB\n",
                ours.payload / 1e6, ours_seconds, ours_mbs, ours.text_bytes / 1e6, ours.end.c_str(), ours.peak / 1024.0);
    std::printf("  script: %.2f s = %.1f MB/s\n", script_seconds, script_mbs);
    std::printf("  ratio ours/script: %.2f (target >= 0.8)\n", ours_mbs / script_mbs);
}

// From typing `line` at a ready prompt to the final status.
double exit_latency_ms(const std::string& line, std::string& end) {
    Shell shell;
    shell.type("PS1='ok> '; echo ready-$((6*7))\n");
    shell.wait_for_output("ready-42\r\nok> "); // the next prompt: the shell reads again
    auto typed = Clock::now();
    shell.type(line);
    end = shell.wait_end();
    std::lock_guard lock(shell.page->mutex);
    return std::chrono::duration<double, std::milli>(shell.page->ended_at - typed).count();
}

} // namespace

int main() {
    // The same shell for both sides, without start-up files: script runs `$SHELL -c CMD`.
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("ENV", "", 1);
    std::printf("resident before: %.1f MiB\n", resident_kib() / 1024.0);

    // Best of three, taken in turns: the pty's pace on a shared machine varies from run to run.
    Measured plain;
    double script_best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto ours = stream_ours(std::chrono::milliseconds(0));
        if (round == 0 || ours.seconds < plain.seconds) plain = ours;
        script_best = std::min(script_best, stream_script());
    }
    report("64 MiB of base64 from a local shell, best of 3 (pump, sink and page text against script -qfc):", plain,
           plain.seconds, script_best);

    // The shell fills the pty and our backlog, then waits; afterwards the pace is the plain one.
    constexpr auto hold = std::chrono::milliseconds(2000);
    Measured held;
    long held_peak = 0;
    for (int round = 0; round < 3; ++round) {
        auto ours = stream_ours(hold);
        held_peak = std::max(held_peak, ours.peak);
        if (round == 0 || ours.seconds < held.seconds) held = ours;
    }
    held.peak = held_peak;
    report("the same with the page held back for the first 2 s, best of 3 (time counted after the hold, highest peak):", held,
           held.seconds - std::chrono::duration<double>(hold).count(), script_best);

    for (const char* line : {"exit\n", "sleep 30 & exit\n"}) {
        std::string end;
        double best = 1e9, worst = 0;
        for (int i = 0; i < 5; ++i) {
            double ms = exit_latency_ms(line, end);
            best = std::min(best, ms);
            worst = std::max(worst, ms);
        }
        std::printf("'%.*s' to \"%s\": best %.1f ms, worst %.1f ms of 5 (goal: within 200 ms)\n",
                    static_cast<int>(std::string(line).size() - 1), line, end.c_str(), best, worst);
    }
    return 0;
}
