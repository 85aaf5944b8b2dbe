/*
 * Splits session-file text into trimmed lines and "key = value" pairs for the INI-like readers.
 * The returned views point into the caller's text, which must outlive them.
 */
#include "profile_import/import_text.hpp"

#include "core/text.hpp"

namespace brackwen::profile_import {

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The <= keeps the piece after the last line feed, so "a\r\nb\n" gives "a", "b" and "", and
    // empty text gives one empty line.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trim_unicode(line));
        start = end + 1;
    }
    return lines;
}

std::optional<std::pair<std::string, std::string_view>> key_value(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the first '=' splits: "Host = a=b" gives "host" and "a=b".
    return std::pair{to_lower_unicode(trim_unicode(line.substr(0, eq))), trim_unicode(line.substr(eq + 1))};
}

} // namespace brackwen::profile_import
