#pragma once

// Hands a file or web address to the desktop: `xdg-open TARGET`, else
// `gio open TARGET`, started from an argument vector (never a shell).

#include <chrono>
#include <string>

namespace brackwen::platform {

// Blocks up to `settle` for the opener to finish: an exit other than 0 in
// that time throws an Error with its status. An opener still
// running then is left to run and reaped in the background. Throws too when
// neither program can be started.
void open_with_desktop(const std::string& target, std::chrono::milliseconds settle = std::chrono::seconds(2));

} // namespace brackwen::platform
