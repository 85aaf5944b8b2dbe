#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "session/session_manager.hpp"
#include "session/metrics_sampling.hpp"
#include "session/session_tools.hpp"
#include "session/tmux.hpp"

namespace brackwen {
namespace {

// Without the start-up check's table there is no live session to find.
std::shared_ptr<session::SessionManager> live_sessions(const std::shared_ptr<AppState>& state) {
    if (!state->sessions) throw Error(std::string(session::session_closed_text()));
    return state->sessions;
}

// Like every command, these read all their arguments, in the row's order,
// before the window check.
} // namespace

void register_server_tool_commands(CommandTable& table) {
    table.add_task(
        "list_tmux_sessions", Runs::task,
        [](Call call) -> asio::awaitable<json::Out> {
            const auto& window = call.window();
            auto state = call.state();
            auto id = call.arg<std::string>("sessionId");
            require_main_window(window, main_only::tmux);
            auto listing = session::list_tmux_sessions(live_sessions(state), std::move(id));
            std::vector<TmuxSessionInfo> list = co_await std::move(listing);
            co_return to_json(list);
        },
        ErrorForm::chain);
    table.add_task(
        "attach_tmux_session", Runs::task,
        [](Call call) -> asio::awaitable<json::Out> {
            const auto& window = call.window();
            auto state = call.state();
            session::TmuxAttachRequest request;
            request.source_session_id = call.arg<std::string>("sourceSessionId");
            request.tmux_id = call.arg<std::string>("tmuxId");
            request.cols = call.arg<std::uint32_t>("cols");
            request.rows = call.arg<std::uint32_t>("rows");
            auto channel = call.channel("onEvent");
            require_main_window(window, main_only::tmux);
            request.sender = channel_sender(channel);
            request.congestion = channel_congestion(channel);
            auto attaching = session::attach_tmux_session(live_sessions(state), std::move(request));
            std::string id = co_await std::move(attaching);
            co_return json::Out(id);
        },
        ErrorForm::chain);
    table.add_task(
        "sample_server_metrics", Runs::task,
        [](Call call) -> asio::awaitable<json::Out> {
            const auto& window = call.window();
            auto state = call.state();
            auto tools = call.managed<SessionToolsState>();
            auto id = call.arg<std::string>("sessionId");
            require_main_window(window, main_only::session_tools);
            if (!tools) throw Error("Session tools are not available");
            auto sampling = session::sample_server_metrics(tools, live_sessions(state), std::move(id));
            ServerMetricsSample sample = co_await std::move(sampling);
            co_return to_json(sample);
        },
        ErrorForm::chain);
}

} // namespace brackwen
