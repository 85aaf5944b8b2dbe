// Memory across many SSH connects and closes in one long-lived process, made
// as the window and the command harness make them: connect_ssh through the
// router (a key login to a loopback sshd, its host key trusted in the host
// library), then close_session, each awaited, and the route's thread joined
// before the next. 2,000 cycles after 100 to warm up; resident memory is
// printed before and after. Messages go to an observer, as the harness
// prints them; the shell must keep none of them. A closed session must
// leave nothing behind: the growth should stay under 1 MiB. No reference
// tool: OpenSSH's client is a new process per connection. BRACKWEN_CYCLES
// sets the count.

#include "loopback.hpp"
#include "process_memory.hpp"
#include "ssh/ssh_reactor.hpp"
#include "support/app_harness.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* cycles_text = std::getenv("BRACKWEN_CYCLES");
    int cycles = cycles_text ? std::atoi(cycles_text) : 2000;

    test::TempDir dir;
    auto key = test::make_key(dir.path(), "key");
    test::Sshd server(dir.path() / "sshd", test::SshdOptions{.authorized_keys = {key}});
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);

    testing::AppHarness harness({"main"});
    setup(harness.app, {"bench-connect-cycles"});
    auto trusted = harness.call("trust_host_key", "{\"hostPort\":\"127.0.0.1:" + std::to_string(server.port()) +
                                                      "\",\"algorithm\":\"ssh-ed25519\",\"fingerprint\":\"" +
                                                      server.host_fingerprint() + "\"}");
    if (!trusted.ok) {
        std::fprintf(stderr, "trust_host_key: %s\n", trusted.value.dump().c_str());
        return 1;
    }
    std::string connect = "{\"quickConfig\":{\"protocol\":\"ssh\",\"host\":\"127.0.0.1\",\"port\":" +
                          std::to_string(server.port()) + ",\"username\":\"" + test::current_user() +
                          "\",\"authType\":\"key\",\"privateKeyPath\":\"" + key.string() +
                          "\"},\"cols\":80,\"rows\":24,\"onEvent\":\"__CHANNEL__:1\"}";

    // As the command harness does: every message goes to an observer (it
    // prints them), none is kept by the shell.
    std::atomic<std::size_t> sent_bytes{0};
    harness.shell.set_observer(
        [&sent_bytes](const shell::HeadlessShell::Message& m) { sent_bytes += m.json.size(); });
    auto kept_bytes = [&] {
        std::size_t bytes = 0;
        for (const auto& m : harness.shell.messages())
            bytes += sizeof m + m.window.capacity() + m.name.capacity() + m.json.capacity();
        return bytes;
    };
    auto run = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto opened = harness.call("connect_ssh", connect);
            if (!opened.ok) {
                std::fprintf(stderr, "connect_ssh: %s\n", opened.value.dump().c_str());
                std::exit(1);
            }
            harness.call("close_session", "{\"sessionId\":\"" + opened.value.get<std::string>() + "\"}");
            // The route's thread ends with its last holder; wait for it, so each cycle is whole.
            ssh::SshReactor::join_all(std::chrono::seconds(10));
        }
    };
    run(100);
    ::malloc_trim(0);
    long before = resident_kib();
    std::size_t kept_before = kept_bytes();
    auto started = Clock::now();
    run(cycles);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::malloc_trim(0);
    long after = resident_kib();
    long kept = static_cast<long>((kept_bytes() - kept_before) / 1024);
    long grown = after - before;
    std::printf("%d SSH connects and closes: RSS %ld KiB before, %ld KiB after (%+ld KiB, %.1f B per cycle); "
                "the shell keeps %ld KiB of the %zu KiB of messages sent; %.1f cycles/s\n",
                cycles, before, after, grown, grown * 1024.0 / cycles, kept, sent_bytes.load() / 1024,
                cycles / seconds);
    return 0;
}
