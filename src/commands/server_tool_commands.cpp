/*
 * Registers three main-window task commands: listing a live session's tmux sessions, attaching to
 * one of them with its events carried on a page channel, and sampling server metrics through the
 * managed session tools. Each body first takes the window label, the shared state and its declared
 * arguments, then runs the main-window check, and only after that builds and awaits the
 * session-layer work. Every row answers errors in the chain form rather than the outermost one.
 */
#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "commands/main_window.hpp"
#include "commands/server_tool_commands.hpp"
#include "session/session_manager.hpp"
#include "session/metrics_sampling.hpp"
#include "session/session_tools.hpp"
#include "session/tmux.hpp"

namespace brackwen {
namespace {

// Without the start-up check's table there is no live session to find.
std::shared_ptr<session::SessionManager> live_sessions(const std::shared_ptr<AppState>& state) {
    // With no session manager in the state the call fails with the session-closed text instead of
    // passing a null pointer on.
    if (!state->sessions) throw Error(std::string(session::session_closed_text()));
    return state->sessions;
}

// Like every command, these read all their arguments, in the row's order,
// before the window check.
} // namespace

void register_server_tool_commands(CommandTable& table) {
    table.add_task<ListTmuxSessions>(
        Runs::task,
        [](auto call) -> asio::awaitable<std::vector<TmuxSessionInfo>> {
            const auto& window = call.window();
            auto state = call.state();
            // The arguments are read before the window check, so a missing or malformed sessionId
            // is the error a caller from any window sees first.
            auto args = call.args();
            require_main_window(window, main_only::tmux);
            auto listing = session::list_tmux_sessions(live_sessions(state), std::move(args.session_id));
            // Awaiting into a local of the declared element type keeps the coroutine's return type
            // equal to the awaitable<Result> that add_task checks at compile time.
            std::vector<TmuxSessionInfo> list = co_await std::move(listing);
            co_return list;
        },
        ErrorForm::chain);
    table.add_task<AttachTmuxSession>(
        Runs::task,
        [](auto call) -> asio::awaitable<std::string> {
            const auto& window = call.window();
            auto state = call.state();
            auto args = call.args();
            session::TmuxAttachRequest request;
            request.source_session_id = std::move(args.source_session_id);
            request.tmux_id = std::move(args.tmux_id);
            request.cols = args.cols;
            request.rows = args.rows;
            // The channel pairs the declared onEvent id with this call's window label; the sender
            // and congestion test are made from it only once the window check has passed.
            auto channel = call.channel(args.on_event);
            require_main_window(window, main_only::tmux);
            // The session layer gets the channel's sender and its congestion test, both built from
            // the channel, rather than the channel itself.
            request.sender = channel_sender(channel);
            request.congestion = channel_congestion(channel);
            auto attaching = session::attach_tmux_session(live_sessions(state), std::move(request));
            std::string id = co_await std::move(attaching);
            co_return id;
        },
        ErrorForm::chain);
    table.add_task<SampleServerMetrics>(
        Runs::task,
        [](auto call) -> asio::awaitable<ServerMetricsSample> {
            const auto& window = call.window();
            auto state = call.state();
            // The template keyword is required because call's type is the generic lambda's
            // parameter; managed yields null when no SessionToolsState is registered, checked
            // below after the window check.
            auto tools = call.template managed<SessionToolsState>();
            // Only sessionId is taken from the arguments, which are read here once as args()
            // requires.
            auto id = call.args().session_id;
            require_main_window(window, main_only::session_tools);
            if (!tools) throw Error("Session tools are not available");
            auto sampling = session::sample_server_metrics(tools, live_sessions(state), std::move(id));
            ServerMetricsSample sample = co_await std::move(sampling);
            co_return sample;
        },
        ErrorForm::chain);
}

} // namespace brackwen
