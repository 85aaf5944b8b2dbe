#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "session/local_forward.hpp"
#include "session/session_manager.hpp"
#include "session/session_tools.hpp"
#include "session/socks5_proxy.hpp"

namespace brackwen {
namespace {

std::shared_ptr<SessionToolsState> tools_of(const Call& call) {
    auto tools = call.managed<SessionToolsState>();
    if (!tools) throw Error("Session tools are not available");
    return tools;
}

// Before the start-up check has built the table no session is live.
const session::SessionManager& live_sessions_of(const std::shared_ptr<AppState>& state) {
    if (!state->sessions) throw Error("The selected SSH session has closed");
    return *state->sessions;
}

// Every argument is read, in the row's order, before the window is checked.
void register_socks5(CommandTable& table) {
    table.add_task("start_socks5_proxy", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        const auto& window = call.window();
        auto state = call.state();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        auto local_port = call.arg<std::uint16_t>("localPort");
        require_main_window(window, main_only::session_tools);
        auto ex = co_await asio::this_coro::executor;
        co_return to_json(session::start_socks5_proxy(ex, tools, live_sessions_of(state), session_id, local_port));
    });
    table.add_task("stop_socks5_proxy", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto proxy_id = call.arg<std::string>("proxyId");
        require_main_window(window, main_only::session_tools);
        auto stopping = session::stop_socks5_proxy(tools, proxy_id);
        co_await std::move(stopping);
        co_return nullptr;
    });
    table.add_loop("list_socks5_proxies", [](Call& call) -> Reply {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        require_main_window(window, main_only::session_tools);
        return answer(session::list_socks5_proxies(*tools, session_id));
    });
}

void register_local_forwards(CommandTable& table) {
    table.add_task("start_local_forward", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        const auto& window = call.window();
        auto state = call.state();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        auto local_port = call.arg<std::uint16_t>("localPort");
        auto remote_host = call.arg<std::string>("remoteHost");
        auto remote_port = call.arg<std::uint16_t>("remotePort");
        require_main_window(window, main_only::session_tools);
        auto ex = co_await asio::this_coro::executor;
        co_return to_json(session::start_local_forward(ex, tools, live_sessions_of(state), session_id, local_port,
                                                       remote_host, remote_port));
    });
    table.add_task("stop_local_forward", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        auto forward_id = call.arg<std::optional<std::string>>("forwardId");
        require_main_window(window, main_only::session_tools);
        auto stopping = session::stop_local_forward(tools, session_id, forward_id);
        co_await std::move(stopping);
        co_return nullptr;
    });
    table.add_loop("list_local_forwards", [](Call& call) -> Reply {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        require_main_window(window, main_only::session_tools);
        return answer(session::list_local_forwards(*tools, session_id));
    });
    table.add_loop("get_local_forward", [](Call& call) -> Reply {
        const auto& window = call.window();
        auto tools = tools_of(call);
        auto session_id = call.arg<std::string>("sessionId");
        require_main_window(window, main_only::session_tools);
        return answer(session::get_local_forward(*tools, session_id));
    });
}

} // namespace

void register_session_tool_commands(CommandTable& table) {
    register_socks5(table);
    register_local_forwards(table);
}

} // namespace brackwen
