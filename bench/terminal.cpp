// Streams 64 MiB of remote output (base64 of zeros) through the real
// terminal pump and event sink into a channel that writes each message as
// JSON the way the window shell does, against OpenSSH's `ssh -T host cmd
// >/dev/null` in the same run; prints MB/s for both, the ratio and our peak
// memory.

#include "memory_pins.hpp"
#include "peers/sshd.hpp"
#include "session/ssh_client.hpp"
#include "session/ssh_terminal.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

const std::string remote_command = "head -c 64M /dev/zero | base64";

using Pins = MemoryPins;

struct Counted {
    std::atomic<std::uint64_t> payload{0};
    std::atomic<std::uint64_t> json_bytes{0};
    std::promise<std::string> ended;
    std::atomic<bool> done{false};
};

asio::awaitable<void> open_and_run(session::RouteContext ctx, storage::ConnectionRoute route,
                                   std::shared_ptr<Counted> counted, std::shared_ptr<std::optional<session::SessionParts>> parts) {
    auto connecting = session::connect_route(route, ctx);
    auto connection = co_await std::move(connecting);
    std::function<void(const RouteEvent&)> no_events;
    auto opening = session::open_terminal_channel(connection, route, 1, no_events);
    auto channel = co_await std::move(opening);
    session::EventSender sender = [counted](const SessionEvent& event) {
        std::string text = dump(event); // what the window shell hands the page
        counted->json_bytes += text.size();
        if (auto* data = std::get_if<DataEvent>(&event)) counted->payload += data->bytes.size();
        if (auto* status = std::get_if<StatusEvent>(&event);
            status && (status->state == "closed" || status->state == "error") && !counted->done.exchange(true))
            counted->ended.set_value(status->message.value_or(""));
    };
    session::SshSessionInfo info{std::make_shared<session::SshSessionConnection>(connection), std::nullopt,
                                 std::nullopt, route.host, route.port, route.username,
                                 std::make_shared<session::DisconnectSlot>()};
    std::optional<std::string> command = remote_command;
    session::SessionEventSink sink(sender);
    auto starting = session::open_terminal(channel, std::move(info), 200, 50, command, std::move(sink));
    auto opened = co_await std::move(starting);
    *parts = std::move(opened.parts); // an open input queue keeps the session running
}

} // namespace

int main() {
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    test::Sshd server(dir.path() / "sshd", test::SshdOptions{.authorized_keys = {key}});
    auto trust = std::make_shared<Pins>();
    trust->pins["127.0.0.1:" + std::to_string(server.port())] = {"ssh-ed25519", server.host_fingerprint()};
    {
        std::FILE* known = std::fopen((dir.path() / "known_hosts").c_str(), "w");
        std::fputs(server.known_hosts_line().c_str(), known);
        std::fclose(known);
    }

    storage::ConnectionRoute route;
    route.host = "127.0.0.1";
    route.port = server.port();
    route.username = test::current_user();
    route.auth_type = AuthType::key;
    route.private_key_path = key.string();
    session::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { io.run(); }); // one thread, as the runtime runs it

    auto counted = std::make_shared<Counted>();
    auto parts = std::make_shared<std::optional<session::SessionParts>>();
    auto start = Clock::now();
    auto opened = asio::co_spawn(io, open_and_run(ctx, route, counted, parts), asio::use_future);
    opened.get();
    auto how = counted->ended.get_future().get();
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t payload = counted->payload.load();

    std::string ssh = "ssh -T -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                      test::shell_quote((dir.path() / "known_hosts").string()) + " -i " + test::shell_quote(key.string()) +
                      " -p " + std::to_string(server.port()) + " " + test::current_user() + "@127.0.0.1 " +
                      test::shell_quote(remote_command) + " >/dev/null";
    auto ref_start = Clock::now();
    int rc = std::system(ssh.c_str());
    double reference = std::chrono::duration<double>(Clock::now() - ref_start).count();
    // OpenSSH without a pty gets LF line ends; the terminal gets CR LF from the pty.
    double reference_bytes = (64.0 * 1024 * 1024 + 2) / 3 * 4 * 77.0 / 76.0;

    parts->reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double ours_mbs = payload / ours / 1e6;
    double ref_mbs = reference_bytes / reference / 1e6;
    std::printf("terminal end: %s\n", how.c_str());
    std::printf("ours:      %.1f MB of terminal output in %.2f s = %.1f MB/s (JSON %.1f MB)\n", payload / 1e6, ours,
                ours_mbs, counted->json_bytes.load() / 1e6);
    std::printf("ssh -T:    %.1f MB in %.2f s = %.1f MB/s%s\n", reference_bytes / 1e6, reference, ref_mbs,
                rc == 0 ? "" : " (ssh failed)");
    std::printf("ratio ours/ssh: %.2f\n", ours_mbs / ref_mbs);
    std::printf("peak memory (maxrss): %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
