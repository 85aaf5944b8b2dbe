/*
 * Registers the main window's SOCKS5 proxy and local forward commands over the managed
 * SessionToolsState. Starting and stopping run as tasks; the two list rows and the single-forward
 * lookup run on the event loop and answer straight from the tools. Every body fetches the tools
 * and then its arguments before the main-window check, so a missing tools state or a bad argument
 * is reported ahead of a wrong window. Only the two start rows need the live session manager,
 * reached through the shared state.
 */
#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "commands/session_tool_commands.hpp"
#include "session/local_forward.hpp"
#include "session/session_manager.hpp"
#include "session/session_tools.hpp"
#include "session/socks5_proxy.hpp"

namespace brackwen {
namespace {

std::shared_ptr<SessionToolsState> tools_of(const Call& call) {
    auto tools = call.managed<SessionToolsState>();
    // managed yields a null pointer when no SessionToolsState has been registered; this turns that
    // into an Error.
    if (!tools) throw Error("Session tools are not available");
    return tools;
}

// Before the start-up check has built the table no session is live.
const session::SessionManager& live_sessions_of(const std::shared_ptr<AppState>& state) {
    // With no session manager in the state the call fails with the closed-session text; otherwise
    // the state's manager is returned by reference.
    if (!state->sessions) throw Error("The selected SSH session has closed");
    return *state->sessions;
}

// Every argument is read, in the row's order, before the window is checked.
void register_socks5(CommandTable& table) {
    table.add_task<StartSocks5Proxy>(Runs::task, [](auto call) -> asio::awaitable<Socks5ProxyInfo> {
        const auto& window = call.window();
        auto state = call.state();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        // The start function is given this coroutine's own executor, so what it sets up runs where
        // this task runs.
        auto ex = co_await asio::this_coro::executor;
        // Starting is not awaited: start_socks5_proxy returns the proxy's info directly, and the
        // body answers it at once.
        co_return session::start_socks5_proxy(ex, tools, live_sessions_of(state), args.session_id, args.local_port);
    });
    table.add_task<StopSocks5Proxy>(Runs::task, [](auto call) -> asio::awaitable<void> {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        // Stopping is awaited, so the call answers only after the stop's awaitable has completed.
        auto stopping = session::stop_socks5_proxy(tools, args.proxy_id);
        co_await std::move(stopping);
    });
    table.add_loop<ListSocks5Proxies>([](auto& call) {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        // Runs on the event loop; the listed vector is answered as JSON text, reserved once from
        // the size of its first entry.
        return session::list_socks5_proxies(*tools, args.session_id);
    });
}

void register_local_forwards(CommandTable& table) {
    table.add_task<StartLocalForward>(Runs::task, [](auto call) -> asio::awaitable<LocalForwardInfo> {
        const auto& window = call.window();
        auto state = call.state();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        auto ex = co_await asio::this_coro::executor;
        // The remote host and port go with the local port, in the order the declaration reads
        // them.
        co_return session::start_local_forward(ex, tools, live_sessions_of(state), args.session_id, args.local_port,
                                               args.remote_host, args.remote_port);
    });
    table.add_task<StopLocalForward>(Runs::task, [](auto call) -> asio::awaitable<void> {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        // forwardId may be absent, in which case it is passed as nullopt.
        auto stopping = session::stop_local_forward(tools, args.session_id, args.forward_id);
        co_await std::move(stopping);
    });
    table.add_loop<ListLocalForwards>([](auto& call) {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        return session::list_local_forwards(*tools, args.session_id);
    });
    table.add_loop<GetLocalForward>([](auto& call) {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto args = call.args();
        require_main_window(window, main_only::session_tools);
        // The declared result is an optional, so a session with no forward is an answer, not an
        // error.
        return session::get_local_forward(*tools, args.session_id);
    });
}

} // namespace

void register_session_tool_commands(CommandTable& table) {
    register_socks5(table);
    register_local_forwards(table);
}

} // namespace brackwen
