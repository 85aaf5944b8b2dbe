#pragma once

// The wildcards of OpenSSH's configuration: host patterns and Include globs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::storage {

// A wildcard pattern over code points: "*" any run, "?" one, "[set]" /
// "[!set]" one of (or none of) a set with ranges. Matching is linear in
// space and O(text × pattern) in time, never exponential.
class WildcardPattern {
public:
    struct Element {
        enum class Kind { literal, any_one, any_run, set } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

    // Absent for an unclosed "[".
    static std::optional<WildcardPattern> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    bool matches(const std::u32string& text) const;
    // For path names: "*", "?" and sets never match "/", and a leading "."
    // of the text only by a literal ".".
    bool matches_name(const std::u32string& name) const;

private:
    bool match(const std::u32string& text, bool path_name) const;
    std::vector<Element> elements_;
    std::size_t literal_count_ = 0; // elements that take exactly one character
};

// UTF-8 text as code points, each ill-formed byte as U+FFFD.
std::u32string to_code_points(std::string_view text);

// True when the text has a character that makes it a pattern ("*", "?", "[").
bool has_wildcard(std::string_view text);

} // namespace brackwen::storage
