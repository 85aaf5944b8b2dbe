#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "session/auth_prompts.hpp"
#include "session/connect_ssh.hpp"
#include "session/session_manager.hpp"
#include "session/window_prompts.hpp"

namespace brackwen {
namespace {

// Before the start-up check has built the table there are no sessions.
std::shared_ptr<session::SessionManager> sessions_of(const Call& call) {
    auto sessions = call.state()->sessions;
    if (!sessions) throw Error("Session not found");
    return sessions;
}

std::shared_ptr<session::ConnectionAttemptRegistry> prompts_of(const Call& call) {
    auto registry = call.state()->auth_prompts;
    if (!registry) throw Error(std::string(session::prompt_state_unavailable));
    return registry;
}

void register_connect_ssh(CommandTable& table) {
    table.add_task("connect_ssh", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        std::string window = call.window();
        auto host_id = call.arg<std::optional<std::string>>("hostId");
        auto quick = call.arg<std::optional<QuickConnectConfig>>("quickConfig");
        auto cols = call.arg<std::uint32_t>("cols");
        auto rows = call.arg<std::uint32_t>("rows");
        auto channel = call.channel("onEvent");
        auto attempt_text = call.arg<std::optional<std::string>>("authAttemptId");

        auto request = std::make_shared<session::ConnectRequest>();
        request->store = state->store;
        auto route = session::requested_route(state->store, host_id, quick);
        if (!route) throw Error("Either hostId or quickConfig must be provided");
        request->route = std::move(*route);
        request->host_id = host_id;
        auto attempt = session::parse_attempt_id(attempt_text);
        auto registry = prompts_of(call);
        if (!state->sessions) throw Error("Session table is not available");
        request->cols = cols;
        request->rows = rows;
        request->sender = channel_sender(channel);
        request->congestion = channel_congestion(channel);
        request->sessions = state->sessions;
        request->file_executor = call.app().runtime().blocking().get_executor();
        auto emitter = session::make_auth_prompt_emitter(registry, call.app().shell(), window);
        request->answerer = std::make_shared<session::WindowPromptAnswerer>(std::move(emitter));

        auto connecting = session::connect_ssh(request, registry, window, attempt);
        std::string id = co_await std::move(connecting);
        co_return json::Out(id);
    });
}

void register_session_input(CommandTable& table) {
    table.add_task("write_session", Runs::ordered, [](Call call) -> asio::awaitable<json::Out> {
        auto id = call.arg<std::string>("sessionId");
        auto data = call.take_bytes("data");
        auto sessions = sessions_of(call);
        co_await session::write_session(*sessions, id, std::move(data));
        co_return nullptr;
    });
    table.add_task("broadcast_write_sessions", Runs::ordered, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        auto ids = call.arg<std::vector<std::string>>("sessionIds");
        auto data = call.arg<std::vector<std::uint8_t>>("data");
        auto sessions = state->sessions;
        if (!sessions) co_return 0;
        std::uint64_t written = co_await session::broadcast_write_sessions(*sessions, ids, data);
        co_return written;
    });
    table.add_task("resize_session", Runs::ordered, [](Call call) -> asio::awaitable<json::Out> {
        auto id = call.arg<std::string>("sessionId");
        auto cols = call.arg<std::uint32_t>("cols");
        auto rows = call.arg<std::uint32_t>("rows");
        auto sessions = sessions_of(call);
        co_await session::resize_session(*sessions, id, cols, rows);
        co_return nullptr;
    });
    table.add_task("close_session", Runs::task, [](Call call) -> asio::awaitable<json::Out> {
        auto state = call.state();
        auto id = call.arg<std::string>("sessionId");
        if (state->sessions) session::close_session(*state->sessions, id);
        co_return nullptr;
    });
}

void register_auth_prompts(CommandTable& table) {
    table.add_loop("cancel_ssh_attempt", [](Call& call) -> json::Out {
        const auto& window = call.window();
        auto attempt = session::parse_attempt_id(call.arg<std::string>("id"));
        prompts_of(call)->cancel_connection_attempt({window, *attempt});
        return nullptr;
    });
    table.add_loop("respond_ssh_auth", [](Call& call) -> json::Out {
        const auto& window = call.window();
        auto id = call.arg<std::string>("id");
        auto answers = call.arg<std::optional<std::vector<std::string>>>("answers");
        prompts_of(call)->deliver_auth_answers(window, id, std::move(answers));
        return nullptr;
    });
}

} // namespace

void register_session_commands(CommandTable& table) {
    register_connect_ssh(table);
    register_session_input(table);
    register_auth_prompts(table);
}

} // namespace brackwen
