#pragma once

// Local paths cross to the page as JSON text. A name that is not UTF-8 would
// arrive there with U+FFFD and could name another, real file, so whatever
// hands the page local paths (a desktop drop, a file dialog's pick) hands it
// only names it can carry exactly, and refuses the rest by their readable form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::shell {

bool page_can_name(std::string_view path);

// The refusal of a pick holding a path the page cannot name: the text the
// picker answers instead of the paths; nullopt when every path can go over.
std::optional<std::string> refused_pick(const std::vector<std::string>& paths);

} // namespace brackwen::shell
