#pragma once

// New windows the page asks for never open inside the program. The one that
// leaves it is the release page the last successful update check named
// ("Download Page"), handed to the desktop's opener; every other is refused.

#include "commands/app.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace brackwen {

using OpenWithDesktop = std::function<void(const std::string& target)>;

// True when `uri` is that page: `open` then runs on the blocking pool with the
// address the check gave (the opener may wait for its program). False: refused.
bool open_release_page(App& app, std::string_view uri, OpenWithDesktop open);

} // namespace brackwen
