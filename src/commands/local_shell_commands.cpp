#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "session/local_shell.hpp"
#include "session/session_manager.hpp"

namespace brackwen {

void register_local_shell_commands(CommandTable& table) {
    table.add_task("connect_local_shell", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        auto cols = call.arg<std::uint32_t>("cols");
        auto rows = call.arg<std::uint32_t>("rows");
        auto cwd = call.arg<std::optional<std::string>>("cwd");
        auto channel = call.channel("onEvent");
        if (!state->sessions) throw Error("Session table is not available");

        session::LocalShellRequest request;
        request.cols = cols;
        request.rows = rows;
        request.cwd = std::move(cwd);
        request.sender = channel_sender(channel);
        request.congestion = channel_congestion(channel);
        request.executor = co_await asio::this_coro::executor;
        request.blocking_executor = call.app().runtime().blocking().get_executor();
        co_return json::Out(session::open_local_shell_session(*state->sessions, std::move(request)));
    });
}

} // namespace brackwen
