#pragma once

// The text pieces the session-file readers share: line splitting and the
// "key = value" lines of the INI-like formats.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::profile_import {

// Lines split at line feeds, a carriage return before one dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// A key and value split at the first "=": the key trimmed and lower-cased,
// the value trimmed.
std::optional<std::pair<std::string, std::string_view>> key_value(std::string_view line);

inline bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace brackwen::profile_import
