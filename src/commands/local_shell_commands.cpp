/*
 * Registers connect_local_shell. It builds a local shell request from the page's size, its
 * optional start directory and its event channel, then opens the shell in the shared session table
 * and answers with what open_local_shell_session returns.
 */
#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "commands/local_shell_commands.hpp"
#include "session/local_shell.hpp"
#include "session/session_manager.hpp"

namespace brackwen {

void register_local_shell_commands(CommandTable& table) {
    table.add_task<ConnectLocalShell>(Runs::task, [](auto call) -> asio::awaitable<std::string> {
        auto state = call.state();
        auto args = call.args();
        auto channel = call.channel(args.on_event);
        // Checked before the request is built, so a call without a session table opens nothing.
        if (!state->sessions) throw Error("Session table is not available");

        session::LocalShellRequest request;
        request.cols = args.cols;
        request.rows = args.rows;
        request.cwd = std::move(args.cwd);
        request.sender = channel_sender(channel);
        request.congestion = channel_congestion(channel);
        request.executor = co_await asio::this_coro::executor;
        request.blocking_executor = call.app().runtime().blocking().get_executor();
        co_return session::open_local_shell_session(*state->sessions, std::move(request));
    });
}

} // namespace brackwen
