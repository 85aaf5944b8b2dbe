// Memory across many starts and stops of a local forward and of a SOCKS5
// proxy on one live terminal session: 10,000 cycles of each, every stop
// awaited, resident memory printed before and after (warmed up by 200
// cycles first) with the session end signal's waiters. A stopped tool must
// leave nothing behind on the session; the growth should stay under 1 MiB.
// No reference tool: OpenSSH has no listener that is started and stopped on
// a running connection from outside. BRACKWEN_CYCLES sets the count.

#include "loopback.hpp"
#include "terminal_session.hpp"
#include "session/local_forward.hpp"
#include "session/session_manager.hpp"
#include "session/socks5_proxy.hpp"
#include "session/ssh_terminal.hpp"
#include "ssh/ssh_reactor.hpp"
#include "process_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

using namespace brackwen;
using Clock = std::chrono::steady_clock;

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* cycles_text = std::getenv("BRACKWEN_CYCLES");
    int cycles = cycles_text ? std::atoi(cycles_text) : 10000;

    KeyLoginTerminal terminal;
    auto& io = terminal.workers.io;
    auto& sessions = terminal.sessions;
    const auto& id = terminal.id;
    terminal.connection.reset();
    auto tools = std::make_shared<SessionToolsState>();
    auto end = session::find_live_ssh_session(*sessions, id).session_end;

    auto run = [&](int n, bool proxy) {
        for (int i = 0; i < n; ++i) {
            if (proxy) {
                auto info = session::start_socks5_proxy(io.get_executor(), tools, *sessions, id, 0);
                asio::co_spawn(io, session::stop_socks5_proxy(tools, info.id), asio::use_future).get();
            } else {
                auto info = session::start_local_forward(io.get_executor(), tools, *sessions, id, 0, "127.0.0.1", 9);
                asio::co_spawn(io, session::stop_local_forward(tools, id, info.id), asio::use_future).get();
            }
        }
    };
    for (bool proxy : {false, true}) {
        const char* what = proxy ? "SOCKS5 proxy" : "local forward";
        run(200, proxy);
        ::malloc_trim(0);
        long before = resident_kib();
        auto started = Clock::now();
        run(cycles, proxy);
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        ::malloc_trim(0);
        long after = resident_kib();
        std::printf("%d starts and stops of a %s: RSS %ld KiB before, %ld KiB after (%+ld KiB, %.1f B per cycle); "
                    "%zu waiters left on the session's end; %.0f cycles/s\n",
                    cycles, what, before, after, after - before, (after - before) * 1024.0 / cycles,
                    end.watcher_count(), cycles / seconds);
    }
    if (auto removed = sessions->remove(id)) removed->close.send(Unit{});
    sessions->close_all(std::chrono::seconds(10));
    terminal.workers.join();
    ssh::SshReactor::join_all(std::chrono::seconds(10));
    return 0;
}
