#pragma once

#include "commands/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brackwen {

// The page normally shows the window itself once it has rendered.
inline constexpr std::chrono::milliseconds reveal_delay{1800};

// Registers the states every command may ask for, in start-up order.
void manage_initial_states(shell::StateRegistry& states);

// What runs once the event loop is ready and the windows exist.
void setup(App& app, const std::vector<std::string>& args,
           std::chrono::milliseconds reveal_after = reveal_delay);

// Shows and focuses the window "main" after `delay` unless it is visible by then.
void spawn_reveal_main_window(App& app, std::chrono::milliseconds delay);

// What the program and the harness end with, after the main loop and before
// the runtime stops, in this order: connection attempts cancelled and ended
// (none begins any more), transfers cancelled and ended (their
// staged local files removed), file connections dropped, proxies and
// forwards stopped, sessions closed and their tasks ended, SSH route threads
// joined. What still ran after `limit`, if anything; the program must then
// not run its static destructors.
std::optional<std::string> teardown(App& app, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The program: builds the window shell and runs its loop; never returns.
[[noreturn]] void run(int argc, char** argv);

} // namespace brackwen
