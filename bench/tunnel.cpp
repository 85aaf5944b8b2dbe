// Bulk data through one and three jump hosts: 256 MiB down (`head -c`) and
// 64 MiB up (`cat >/dev/null`) over `connect_route` and one exec channel,
// against OpenSSH's `ssh -J` doing the same in the same run. Prints MB/s,
// the ratio (ours / OpenSSH, higher is better) and our peak RSS.

#include "loopback.hpp"
#include "ssh/channel.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

// 256ull << 20 is 268,435,456 bytes; mbps divides by 1e6, so the printed rates are decimal MB/s,
// and 256 MiB counts as about 268.4 MB.
constexpr std::uint64_t down_bytes = 256ull << 20;
constexpr std::uint64_t up_bytes = 64ull << 20;
// The time limit handed to opening the channel and to the exec request.
constexpr auto limit = std::chrono::seconds(30);

// Reads the channel to its end; answers the bytes of standard output.
asio::awaitable<std::uint64_t> drain(ssh::Channel& channel) {
    std::uint64_t total = 0;
    // The loop ends when read yields nothing or a ChannelClose arrives; extended data (standard
    // error) is left out, so the total counts only what the command wrote to standard output.
    while (auto next = co_await channel.read()) {
        if (auto* data = std::get_if<ssh::ChannelData>(&*next)) {
            if (!data->extended) total += data->bytes.size();
        } else if (std::holds_alternative<ssh::ChannelClose>(*next)) {
            break;
        }
    }
    co_return total;
}

asio::awaitable<std::uint64_t> download(storage::ConnectionRoute route, ssh::RouteContext ctx) {
    auto connection = co_await ssh::connect_route(session::to_ssh_route(route), ctx);
    auto channel = co_await ssh::Channel::open_session(connection, limit);
    // head -c writes exactly down_bytes zero bytes, so main can compare the drained total with
    // down_bytes.
    co_await channel->request_exec("head -c " + std::to_string(down_bytes) + " /dev/zero", limit);
    auto got = co_await drain(*channel);
    co_await channel->close();
    co_return got;
}

asio::awaitable<std::uint64_t> upload(storage::ConnectionRoute route, ssh::RouteContext ctx) {
    auto connection = co_await ssh::connect_route(session::to_ssh_route(route), ctx);
    auto channel = co_await ssh::Channel::open_session(connection, limit);
    co_await channel->request_exec("cat >/dev/null", limit);
    // 64 MiB over 256 KiB chunks is exactly 256 writes, so sent ends equal to up_bytes with no
    // partial chunk.
    const std::size_t chunk = 256 * 1024;
    std::uint64_t sent = 0;
    while (sent < up_bytes) {
        co_await channel->write(std::vector<std::uint8_t>(chunk, 'x'));
        sent += chunk;
    }
    // Ending input lets cat reach its end of file and exit, after which the server closes the
    // channel.
    co_await channel->send_eof();
    co_await drain(*channel); // until the server's close: every byte was taken
    co_await channel->close();
    co_return sent;
}

// Runs f on the calling thread and answers its wall-clock time in seconds, so each co_spawn inside
// is waited for through its future.
template <class F>
double seconds(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mbps(std::uint64_t bytes, double s) { return bytes / 1e6 / s; }

} // namespace

int main() {
    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    // Four servers: indices 0 to 2 serve as jump hosts and index 3 is always the target.
    auto servers = start_key_servers(dir.path(), key, 4);
    auto trust = pin_servers(servers, dir.path() / "known_hosts");

    // As the program runs its runtime: several workers.
    Workers workers;
    auto& io = workers.io;
    ssh::RouteContext ctx;
    ctx.preferences = {15, 15};
    ctx.trust = trust;

    auto config = dir.path() / "ssh_config";
    write_client_config(config, dir.path() / "known_hosts", key);
    const auto& target = *servers[3];
    for (int hops : {1, 3}) {
        auto route = key_login(target, key);
        std::string jumps;
        for (int i = 0; i < hops; ++i) {
            route.jump_hosts.push_back(key_login(*servers[i], key));
            jumps += (i ? "," : "") + test::current_user() + "@127.0.0.1:" + std::to_string(servers[i]->port());
        }
        std::string ssh = "ssh -F " + config.string() + " -J " + jumps + " -p " + std::to_string(target.port()) +
                          " 127.0.0.1 ";

        std::uint64_t got = 0;
        double ours_down = seconds([&] { got = asio::co_spawn(io, download(route, ctx), asio::use_future).get(); });
        // A short download stops the bench with exit code 1 before OpenSSH is timed.
        if (got != down_bytes) {
            std::fprintf(stderr, "download through %d hop(s) got %llu bytes\n", hops, (unsigned long long)got);
            return 1;
        }
        double ssh_down =
            seconds([&] { test::run_command(ssh + "'head -c " + std::to_string(down_bytes) + " /dev/zero' >/dev/null"); });
        double ours_up = seconds([&] { asio::co_spawn(io, upload(route, ctx), asio::use_future).get(); });
        double ssh_up = seconds([&] {
            test::run_command("head -c " + std::to_string(up_bytes) + " /dev/zero | " + ssh + "'cat >/dev/null'");
        });
        // Both sides move the same bytes, so ssh seconds over ours equals our rate over theirs:
        // ours 2 s against ssh 1 s prints 0.50.
        std::printf("%d jump host(s): down ours %.0f MB/s  ssh -J %.0f MB/s  ratio %.2f | "
                    "up ours %.0f MB/s  ssh -J %.0f MB/s  ratio %.2f\n",
                    hops, mbps(down_bytes, ours_down), mbps(down_bytes, ssh_down), ssh_down / ours_down,
                    mbps(up_bytes, ours_up), mbps(up_bytes, ssh_up), ssh_up / ours_up);
        std::fflush(stdout);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    std::printf("peak RSS %ld MiB\n", usage.ru_maxrss / 1024);
}
