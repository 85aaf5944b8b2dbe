#pragma once

#include "commands/app.hpp"
#include "commands/app_state.hpp"
#include "core/uuid.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Whether `id` names a saved host whose protocol is "ssh".
using SavedSshHostLookup = std::function<bool(const AppState&, std::string_view id)>;

struct PendingDesktopLaunch {
    Uuid profile_id;
    std::chrono::steady_clock::time_point queued_at;
};

inline constexpr std::size_t max_pending_desktop_launches = 8;
inline constexpr std::chrono::seconds desktop_launch_freshness{120};
inline constexpr std::string_view desktop_launch_event = "brackwen://desktop-launch";

// The answer of the host library until it is wired in: no host is known.
bool saved_ssh_host(const AppState& state, std::string_view id);

// Host ids from launch links, waiting for the interface to take them.
struct DesktopLaunchQueue {
    static constexpr std::string_view type_name = "brackwen::desktop_launch::DesktopLaunchQueue";

    std::mutex mutex;
    std::deque<PendingDesktopLaunch> pending;

    // Injectable so that the 120-second limit tests without waiting.
    MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
    SavedSshHostLookup is_saved_ssh_host = saved_ssh_host;
};

// "brackwen://open?profile=" and a lower-case hyphenated UUID, 60 bytes exactly.
std::optional<Uuid> parse_desktop_launch_link(std::string_view text);

// The argument rule: the program's path and one launch link, nothing else.
std::optional<Uuid> desktop_launch_id_from_argv(const std::vector<std::string>& argv);

// This process's own arguments, from the setup hook.
void desktop_launch_from_command_line(App& app, const std::vector<std::string>& argv);
// A second start's arguments, forwarded by the single-instance guard.
void desktop_launch_from_args(App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Queues the launch, raises the window for a saved SSH host and tells the
// page; reports nothing.
void handle_desktop_launch(App& app, std::optional<Uuid> id);

bool desktop_launch_is_fresh(const PendingDesktopLaunch& entry, std::chrono::steady_clock::time_point now);
void prune_expired_desktop_launches(DesktopLaunchQueue& queue, std::chrono::steady_clock::time_point now);
std::optional<std::string> next_fresh_desktop_launch(const PendingDesktopLaunch& entry,
                                                     std::chrono::steady_clock::time_point now);

// Every fresh id, oldest first; the queue is left empty.
std::vector<std::string> take_desktop_launches(const std::string& window, DesktopLaunchQueue& queue);

class CommandTable;

} // namespace brackwen
