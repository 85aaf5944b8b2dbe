// Streams 64 MiB of remote output (base64 of zeros) through the real
// terminal pump and event sink into a channel that writes each message as
// the window shell hands it to the page, and prints MB/s, the ratio to OpenSSH
// in the same run and our peak memory. Two legs: without a pseudo-terminal
// against `ssh -T host cmd >/dev/null` (our own cost), and with one, as a
// terminal runs, against `ssh -tt` (the server's pty sets the pace there).
// Each leg also prints the CPU each client spent per MB (ours: every thread
// of this process; OpenSSH: the ssh client): on a busy machine both sides
// run at their share of the cores, and the CPU figure is the steadier one.

#include "loopback.hpp"
#include "platform/page_messages.hpp"
#include "platform/runtime.hpp"
#include "ssh/connect_pipeline.hpp"
#include "ssh/ssh_reactor.hpp"
#include "session/ssh_terminal.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

const std::string remote_command = "head -c 64M /dev/zero | base64";


struct Counted {
    std::atomic<std::uint64_t> payload{0};
    std::atomic<std::uint64_t> json_bytes{0};
    std::atomic<std::uint64_t> messages{0};
    std::promise<std::string> ended;
    std::atomic<bool> done{false};
};

asio::awaitable<void> open_and_run(ssh::RouteContext ctx, storage::ConnectionRoute route,
                                   std::shared_ptr<Counted> counted, std::shared_ptr<std::optional<session::SessionParts>> parts,
                                   bool with_pty) {
    auto connecting = ssh::connect_route(session::to_ssh_route(route), ctx);
    auto connection = co_await std::move(connecting);
    std::function<void(const RouteEvent&)> no_events;
    auto opening = session::open_terminal_channel(connection, route, 1, no_events);
    auto channel = co_await std::move(opening);
    session::EventSender sender = [counted](const SessionEvent& event) {
        // What the window shell hands the page.
        auto* data_event = std::get_if<DataEvent>(&event);
        std::string text = data_event ? shell::page_data_message(1, data_event->bytes)
                                      : shell::page_channel_message(1, dump(event));
        counted->json_bytes += text.size();
        ++counted->messages;
        if (auto* data = std::get_if<DataEvent>(&event)) counted->payload += data->bytes.size();
        if (auto* status = std::get_if<StatusEvent>(&event);
            status && (status->state == "closed" || status->state == "error") && !counted->done.exchange(true))
            counted->ended.set_value(status->message.value_or(""));
    };
    session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), std::nullopt,
                                 std::nullopt, route.host, route.port, route.username,
                                 std::make_shared<ssh::DisconnectSlot>()};
    std::optional<std::string> command = remote_command;
    session::SessionEventSink sink(sender);
    if (with_pty) {
        auto starting = session::open_terminal(channel, std::move(info), 200, 50, command, std::move(sink));
        auto opened = co_await std::move(starting);
        *parts = std::move(opened.parts); // an open input queue keeps the session running
        co_return;
    }
    // The same pump without the server's pseudo-terminal, which is the slow
    // part of the pty run (OpenSSH with -tt is no faster).
    std::string exec = "exec";
    co_await channel->request(exec, 200, 50, command, sink);
    auto [input_sender, input_receiver] = session::make_input_queue();
    auto [close_sender, close_receiver] = make_one_shot<Unit>();
    session::TerminalTask task{std::move(sink), std::move(input_receiver), channel, info.disconnect_reason,
                               std::move(close_receiver), true};
    auto ex = co_await asio::this_coro::executor;
    session::spawn_session_task(ex, session::run_remote_terminal_session(std::move(task)));
    *parts = session::SessionParts{std::move(input_sender), std::move(close_sender), std::move(info)};
}

struct Measured {
    double seconds = 0;
    std::uint64_t payload = 0;
    std::uint64_t json_bytes = 0;
    std::uint64_t messages = 0;
    long switches = 0;  // context switches of every thread of this process
    long voluntary = 0; // of them, waits (a hand-off to another thread or a sleep)
    double cpu = 0;     // seconds of CPU of every thread of this process
    std::string end;
};

double cpu_seconds(const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

rusage self_usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

Measured run_ours(const ssh::RouteContext& ctx, const storage::ConnectionRoute& route, bool with_pty) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); }); // one thread, as the runtime runs it
    auto counted = std::make_shared<Counted>();
    auto parts = std::make_shared<std::optional<session::SessionParts>>();
    auto before = self_usage();
    auto start = Clock::now();
    auto opened = asio::co_spawn(io, open_and_run(ctx, route, counted, parts, with_pty), asio::use_future);
    opened.get();
    Measured out;
    out.end = counted->ended.get_future().get();
    // The exec runs as the tmux-attach command does, whose clean exit reads so.
    if (out.end == "Detached from tmux") out.end = "exit status 0";
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.payload = counted->payload.load();
    out.json_bytes = counted->json_bytes.load();
    out.messages = counted->messages.load();
    auto after = self_usage();
    out.voluntary = after.ru_nvcsw - before.ru_nvcsw;
    out.switches = out.voluntary + after.ru_nivcsw - before.ru_nivcsw;
    out.cpu = cpu_seconds(after) - cpu_seconds(before);
    parts->reset();
    // The route's thread may still hand its last messages to this context:
    // it ends before the context does.
    ssh::SshReactor::join_all(std::chrono::seconds(10));
    work.reset();
    io.stop();
    thread.join();
    return out;
}

struct SshRun {
    double seconds = 0;
    double cpu = 0; // of the ssh client
};

SshRun run_ssh(const std::string& command) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto start = Clock::now();
    int rc = std::system(command.c_str());
    SshRun out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_CHILDREN, &after);
    out.cpu = cpu_seconds(after) - cpu_seconds(before);
    if (rc != 0) std::printf("(ssh failed: %s)\n", command.c_str());
    return out;
}

void report(const char* what, const Measured& ours, const SshRun& ssh, double ssh_bytes) {
    double ssh_seconds = ssh.seconds;
    double ours_mbs = ours.payload / ours.seconds / 1e6;
    double ssh_mbs = ssh_bytes / ssh_seconds / 1e6;
    std::printf("%s\n", what);
    std::printf("  ours: %.1f MB in %.2f s = %.1f MB/s (page text %.1f MB, end: %s)\n", ours.payload / 1e6, ours.seconds,
                ours_mbs, ours.json_bytes / 1e6, ours.end.c_str());
    double mib = ours.payload / 1048576.0;
    std::printf("  ours: %.0f thread switches per MiB (%.0f%% waits), %llu page messages of %.1f KiB on average\n",
                ours.switches / mib, 100.0 * ours.voluntary / std::max(1L, ours.switches),
                static_cast<unsigned long long>(ours.messages), ours.payload / 1024.0 / std::max<std::uint64_t>(1, ours.messages));
    std::printf("  ssh:  %.1f MB in %.2f s = %.1f MB/s\n", ssh_bytes / 1e6, ssh_seconds, ssh_mbs);
    // On a busy machine each side runs at its share of the cores: the CPU
    // each client spends per MB is the steadier figure there.
    std::printf("  client CPU: ours %.2f s (%.1f ms/MB), ssh %.2f s (%.1f ms/MB)\n", ours.cpu,
                1e3 * ours.cpu / (ours.payload / 1e6), ssh.cpu, 1e3 * ssh.cpu / (ssh_bytes / 1e6));
    std::printf("  ratio ours/ssh: %.2f\n", ours_mbs / ssh_mbs);
}

} // namespace

int main() {
    hold_freed_memory(); // as the program's runtime does
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    test::Sshd server(dir.path() / "sshd", test::SshdOptions{.authorized_keys = {key}});
    auto trust = pin_servers({&server}, dir.path() / "known_hosts");
    storage::ConnectionRoute route = key_login(server, key);
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;

    std::string ssh = "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                      test::shell_quote((dir.path() / "known_hosts").string()) + " -i " + test::shell_quote(key.string()) +
                      " -p " + std::to_string(server.port()) + " " + test::current_user() + "@127.0.0.1 " +
                      test::shell_quote(remote_command) + " >/dev/null";
    double base64_bytes = (64.0 * 1024 * 1024 + 2) / 3 * 4 * 77.0 / 76.0; // LF line ends, no pty

    auto plain = run_ours(ctx, route, false);
    auto ssh_plain = run_ssh("ssh -T " + ssh.substr(4));
    report("without a pseudo-terminal (pump, sink and page text against ssh -T):", plain, ssh_plain, base64_bytes);

    // A pty turns LF into CR LF, so both sides count what arrived.
    auto tty = run_ours(ctx, route, true);
    auto ssh_tty = run_ssh("ssh -tt " + ssh.substr(4));
    report("with a pseudo-terminal, as a terminal runs (against ssh -tt):", tty, ssh_tty, static_cast<double>(tty.payload));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory (maxrss): %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
