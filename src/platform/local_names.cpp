/*
 * Decides which local paths the page can receive exactly: only non-empty, valid UTF-8 names.
 * refused_pick lists every other path in lossy readable form, separated by commas, as a refusal
 * text.
 */
#include "platform/local_names.hpp"

#include "core/text.hpp"

namespace brackwen::shell {

bool page_can_name(std::string_view path) { return !path.empty() && is_valid_utf8(path); }

std::optional<std::string> refused_pick(const std::vector<std::string>& paths) {
    std::string refused;
    for (const auto& p : paths)
        if (!page_can_name(p)) refused += (refused.empty() ? "" : ", ") + lossy_utf8(p);
    if (refused.empty()) return std::nullopt;
    return "Only files whose names are valid UTF-8 can be chosen here: " + refused;
}

} // namespace brackwen::shell
