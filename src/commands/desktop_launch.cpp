/*
 * Turns desktop launch links into queued host ids that the main window later takes.
 * handle_desktop_launch prunes stale entries, drops duplicates and caps the queue, all under the
 * queue's mutex. With the lock released, it raises the main window when the id is a saved SSH host
 * and emits the launch event. take_desktop_launches swaps the whole queue out under the lock and
 * returns only ids still fresh. The queue's clock and host lookup are injected fields, read under
 * the same mutex.
 */
#include "commands/desktop_launch.hpp"

#include "commands/commands.hpp"
#include "commands/desktop_launch_commands.hpp"
#include "storage/host_store.hpp"

#include "commands/main_window.hpp"
#include "commands/router.hpp"

#include <algorithm>

namespace brackwen {

namespace {
constexpr std::string_view link_prefix = "brackwen://open?profile=";
// The prefix is 24 bytes and a canonical UUID is 36, so a valid link is exactly 60 bytes.
constexpr std::size_t link_length = 60;
} // namespace

// Without a store no host is known; otherwise every host is listed and one must match both the id
// and the ssh protocol. An exception thrown while listing passes to the caller.
bool saved_ssh_host(const AppState& state, std::string_view id) {
    if (!state.store) return false;
    auto hosts = state.store->list_hosts();
    return std::any_of(hosts.begin(), hosts.end(),
                       [&](const HostEntry& h) { return h.protocol == HostProtocol::ssh && h.id == id; });
}

std::optional<Uuid> parse_desktop_launch_link(std::string_view text) {
    // The cheap length test runs first, so anything other than 60 bytes is rejected before the
    // prefix compare.
    if (text.size() != link_length || !text.starts_with(link_prefix)) return std::nullopt;
    auto id_text = text.substr(link_prefix.size());
    auto id = Uuid::parse(id_text);
    // The parser is lenient about case and braces; only the canonical form is a link.
    if (!id || id->to_string() != id_text) return std::nullopt;
    return id;
}

std::optional<Uuid> desktop_launch_id_from_argv(const std::vector<std::string>& argv) {
    // Exactly the program path plus one argument: {path, link} qualifies, while {path, flag, link}
    // does not.
    if (argv.size() != 2) return std::nullopt;
    // A link is ASCII, so any non-UTF-8 argument fails the exact comparison too.
    return parse_desktop_launch_link(argv[1]);
}

void desktop_launch_from_command_line(App& app, const std::vector<std::string>& argv) {
    handle_desktop_launch(app, desktop_launch_id_from_argv(argv));
}

// The working directory is not used; a second start follows the same path as this process's own
// arguments.
void desktop_launch_from_args(App& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
    handle_desktop_launch(app, desktop_launch_id_from_argv(argv));
}

bool desktop_launch_is_fresh(const PendingDesktopLaunch& entry, std::chrono::steady_clock::time_point now) {
    // A clock that reads earlier than the stamp cannot age the entry.
    if (now < entry.queued_at) return true;
    // The cast truncates, so an entry 119.9 s old reads as 119 s and is still fresh, while one 120
    // s old is not.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.queued_at) < desktop_launch_freshness;
}

void prune_expired_desktop_launches(DesktopLaunchQueue& queue, std::chrono::steady_clock::time_point now) {
    std::erase_if(queue.pending, [now](const PendingDesktopLaunch& e) { return !desktop_launch_is_fresh(e, now); });
}

std::optional<std::string> next_fresh_desktop_launch(const PendingDesktopLaunch& entry,
                                                     std::chrono::steady_clock::time_point now) {
    if (!desktop_launch_is_fresh(entry, now)) return std::nullopt;
    return entry.profile_id.to_string();
}

void handle_desktop_launch(App& app, std::optional<Uuid> id) {
    if (!id) return;
    auto queue = app.states().try_get<DesktopLaunchQueue>();
    // With no queue registered, the launch is dropped without raising the window or emitting.
    if (!queue) return;

    std::optional<std::string> queued;
    SavedSshHostLookup lookup;
    {
        std::lock_guard lock(queue->mutex);
        // Pruning and the new entry's stamp both use this one reading of the injected clock.
        auto now = queue->now();
        prune_expired_desktop_launches(*queue, now);
        bool duplicate = std::any_of(queue->pending.begin(), queue->pending.end(),
                                     [&](const PendingDesktopLaunch& e) { return e.profile_id == *id; });
        // A duplicate id or a ninth entry is neither queued nor reported, since the early return
        // below skips the raise and the event.
        if (!duplicate && queue->pending.size() < max_pending_desktop_launches) {
            queue->pending.push_back({*id, now});
            queued = id->to_string();
        }
        // The lookup is copied so it can run after the mutex is released.
        lookup = queue->is_saved_ssh_host;
    }
    if (!queued) return;

    // Listing hosts, window steps and the event all happen with the queue unlocked.
    auto& shell = app.shell();
    auto state = app.states().try_get<AppState>();
    // The raise needs the AppState, the main window and a lookup. The event below is emitted even
    // without them.
    if (state && shell.window_exists(main_window_label) && lookup) {
        bool saved = false;
        try {
            saved = lookup(*state, *queued);
        } catch (const std::exception&) {
            saved = false; // a failed listing only skips the raise
        }
        if (saved) {
            shell.show(main_window_label);
            // Show, then unminimize, then focus, so a hidden or minimized window both appears and
            // takes focus.
            shell.unminimize(main_window_label);
            shell.focus(main_window_label);
        }
    }
    // The event carries only "null"; the page fetches the ids through take_desktop_launches.
    shell.emit(desktop_launch_event, "null", main_window_label);
}

std::vector<std::string> take_desktop_launches(const std::string& window, DesktopLaunchQueue& queue) {
    // The window check runs before the queue's lock is taken.
    require_main_window(window, main_only::launches);
    std::deque<PendingDesktopLaunch> taken;
    std::chrono::steady_clock::time_point now;
    {
        std::lock_guard lock(queue.mutex);
        // Swapping empties the queue under the lock, and the freshness filter runs afterwards on
        // the private copy.
        taken.swap(queue.pending);
        now = queue.now();
    }
    std::vector<std::string> ids;
    for (const auto& entry : taken)
        if (auto text = next_fresh_desktop_launch(entry, now)) ids.push_back(std::move(*text));
    return ids;
}

void register_desktop_launch_commands(CommandTable& table) {
    table.add_loop<TakeDesktopLaunches>([](auto& c) {
        const auto& window = c.window();
        // The handler gets the DesktopLaunchQueue registered by manage_initial_states.
        auto queue = c.template managed<DesktopLaunchQueue>();
        return take_desktop_launches(window, *queue);
    });
}

} // namespace brackwen
