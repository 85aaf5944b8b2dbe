#include "app/setup.hpp"

#include "commands/desktop_launch.hpp"
#include "profile_import/profile_import_state.hpp"
#include "session/auth_prompts.hpp"
#include "session/session_tools.hpp"
#include "session/tool_listener.hpp"
#include "commands/startup.hpp"
#include "session/session_manager.hpp"
#include "ssh/ssh_reactor.hpp"
#include "online/updater_state.hpp"
#include "transfer/transfer_manager.hpp"

#include <algorithm>

namespace brackwen {

void manage_initial_states(shell::StateRegistry& states) {
    states.manage(std::make_shared<DesktopLaunchQueue>());
    states.manage(std::make_shared<ProfileImportState>());
    states.manage(std::make_shared<SessionToolsState>());
    states.manage(std::make_shared<StartupState>());
    states.manage(std::make_shared<online::UpdaterState>());
}

void spawn_reveal_main_window(App& app, std::chrono::milliseconds delay) {
    auto& io = app.runtime().io();
    asio::co_spawn(
        io,
        [&app, delay]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
            // Window steps belong to the event-loop thread.
            Runtime::post_main([&app] {
                auto& shell = app.shell();
                auto visible = shell.is_visible(main_window_label);
                if (!visible || *visible) return;
                shell.show(main_window_label);
                shell.focus(main_window_label);
            });
        },
        asio::detached);
}

void setup(App& app, const std::vector<std::string>& args, std::chrono::milliseconds reveal_after) {
    // Before the window shows, so the interface's first question finds a status.
    init_startup_state(app);
    desktop_launch_from_command_line(app, args);
    if (!app.shell().window_exists(main_window_label)) return;
    // The interface draws its own title bar and window buttons.
    app.shell().set_decorations(main_window_label, false);
    spawn_reveal_main_window(app, reveal_after);
}

std::optional<std::string> teardown(App& app, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto give_up = Clock::now() + limit;
    auto left = [give_up] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
    };
    std::vector<std::string> lagging;
    auto state = app.states().try_get<AppState>();
    // No connect begins any more, and those still connecting end now: a
    // server that took the connection and never answers would hold the end
    // for the whole handshake limit.
    if (state && state->auth_prompts && !state->auth_prompts->close_all(left()))
        lagging.emplace_back("a connection attempt");
    // Then transfers: each removes its staged local file as it ends, and
    // the file connections they held go with them (their routes too).
    if (state && state->transfers && !state->transfers->close_all(left())) lagging.emplace_back("a transfer");
    if (auto tools = app.states().try_get<SessionToolsState>(); tools && !session::stop_all_tools(*tools, left()))
        lagging.emplace_back("a proxy or forward");
    if (state && state->sessions && !state->sessions->close_all(left())) lagging.emplace_back("a session");
    // Each route's thread runs its teardown (libssh, OpenSSL) and is joined here.
    if (!ssh::SshReactor::join_all(left())) lagging.emplace_back("an SSH route");
    if (lagging.empty()) return std::nullopt;
    std::string text = lagging.front();
    for (std::size_t i = 1; i < lagging.size(); ++i) text += (i + 1 == lagging.size() ? " and " : ", ") + lagging[i];
    return text;
}

} // namespace brackwen
