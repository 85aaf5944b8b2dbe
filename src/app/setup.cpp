#include "app/setup.hpp"

#include "commands/desktop_launch.hpp"
#include "profile_import/profile_import_state.hpp"
#include "session/session_tools.hpp"
#include "commands/startup.hpp"
#include "session/manager.hpp"
#include "ssh/ssh_reactor.hpp"
#include "online/updater_state.hpp"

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
    bool sessions_ended = true;
    auto state = app.states().try_get<AppState>();
    if (state && state->sessions) sessions_ended = state->sessions->close_all(limit);
    // The session tasks' helpers release their routes as they end; each
    // route's thread runs its teardown (libssh, OpenSSL) and is joined here.
    bool routes_ended = ssh::SshReactor::join_all(limit);
    if (sessions_ended && routes_ended) return std::nullopt;
    if (!routes_ended) return sessions_ended ? "an SSH route" : "a session and an SSH route";
    return "a session";
}

} // namespace brackwen
