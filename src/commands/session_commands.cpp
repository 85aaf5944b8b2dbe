/*
 * Registers the terminal session commands: connecting over SSH with a prompt registry for
 * authentication questions, writing input, resizing, closing, and cancelling or answering an
 * attempt's prompts. Connect and close run as plain tasks, the write, broadcast and resize rows
 * run as ordered tasks so their calls start in arrival order, and the two prompt rows run on the
 * event loop. Bodies reach the session manager and prompt registry through the shared AppState and
 * fail with an Error when the one they need is absent, except broadcast and close, which then do
 * nothing.
 */
#include "commands/channel_events.hpp"
#include "commands/commands.hpp"
#include "commands/session_commands.hpp"
#include "session/auth_prompts.hpp"
#include "session/connect_ssh.hpp"
#include "session/session_manager.hpp"
#include "session/window_prompts.hpp"

namespace brackwen {
namespace {

// Before the start-up check has built the table there are no sessions.
std::shared_ptr<session::SessionManager> sessions_of(const Call& call) {
    // The shared pointer is returned by value, so the body's copy keeps the manager alive across
    // its awaits.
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
    table.add_task<ConnectSsh>(Runs::task, [](auto call) -> asio::awaitable<std::string> {
        auto state = call.state();
        // The window label is copied into the coroutine frame; it is handed later to both the
        // prompt emitter and connect_ssh.
        std::string window = call.window();
        auto args = call.args();
        const auto& host_id = args.host_id;
        auto channel = call.channel(args.on_event);

        auto request = std::make_shared<session::ConnectRequest>();
        request->store = state->store;
        // hostId and quickConfig are both optional keys; an empty route means the call fails with
        // the error naming both.
        auto route = session::requested_route(state->store, host_id, args.quick_config);
        if (!route) throw Error("Either hostId or quickConfig must be provided");
        request->route = std::move(*route);
        request->host_id = host_id;
        // authAttemptId is optional; its parsed form goes to connect_ssh together with the
        // registry and the window.
        auto attempt = session::parse_attempt_id(args.auth_attempt_id);
        auto registry = prompts_of(call);
        // A missing session table fails here with its own text rather than the one sessions_of
        // uses.
        if (!state->sessions) throw Error("Session table is not available");
        request->cols = args.cols;
        request->rows = args.rows;
        request->sender = channel_sender(channel);
        request->congestion = channel_congestion(channel);
        request->sessions = state->sessions;
        // The request's file executor is the runtime's blocking pool, kept apart from the event
        // loop.
        request->file_executor = call.app().runtime().blocking().get_executor();
        auto emitter = session::make_auth_prompt_emitter(registry, call.app().shell(), window);
        // The prompt emitter is built on the same registry that cancel_ssh_attempt and
        // respond_ssh_auth reach, for this call's window.
        request->answerer = std::make_shared<session::WindowPromptAnswerer>(std::move(emitter));

        auto connecting = session::connect_ssh(request, registry, window, attempt);
        std::string id = co_await std::move(connecting);
        co_return id;
    });
}

void register_session_input(CommandTable& table) {
    // Ordered: each write starts only after the previous ordered call has started, so bytes typed
    // in sequence reach the session layer in that sequence.
    table.add_task<WriteSession>(Runs::ordered, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto sessions = sessions_of(call);
        // data is moved out; a payload kept as bytes is not copied again on its way to the
        // session.
        co_await session::write_session(*sessions, args.session_id, std::move(args.data));
    });
    table.add_task<BroadcastWriteSessions>(Runs::ordered, [](auto call) -> asio::awaitable<std::uint64_t> {
        auto state = call.state();
        auto args = call.args();
        auto sessions = state->sessions;
        // With no session table nothing is written and the answer is 0, not an error.
        if (!sessions) co_return 0;
        std::uint64_t written = co_await session::broadcast_write_sessions(*sessions, args.session_ids, args.data);
        co_return written;
    });
    table.add_task<ResizeSession>(Runs::ordered, [](auto call) -> asio::awaitable<void> {
        auto args = call.args();
        auto sessions = sessions_of(call);
        co_await session::resize_session(*sessions, args.session_id, args.cols, args.rows);
    });
    table.add_task<CloseSession>(Runs::task, [](auto call) -> asio::awaitable<void> {
        auto state = call.state();
        auto args = call.args();
        // With no session table the close succeeds without doing anything.
        if (state->sessions) session::close_session(*state->sessions, args.session_id);
        co_return;
    });
}

void register_auth_prompts(CommandTable& table) {
    // Runs on the event loop and answers null, the declared result being void.
    table.add_loop<CancelSshAttempt>([](auto& call) {
        const auto& window = call.window();
        auto attempt = session::parse_attempt_id(call.args().id);
        // The attempt is named by this call's window label together with the parsed id.
        prompts_of(call)->cancel_connection_attempt({window, *attempt});
    });
    table.add_loop<RespondSshAuth>([](auto& call) {
        const auto& window = call.window();
        auto args = call.args();
        // answers is optional and passed on as read, an absent key arriving as nullopt.
        prompts_of(call)->deliver_auth_answers(window, args.id, std::move(args.answers));
    });
}

} // namespace

void register_session_commands(CommandTable& table) {
    register_connect_ssh(table);
    register_session_input(table);
    register_auth_prompts(table);
}

} // namespace brackwen
