#pragma once

// The OpenSSH client configuration as saved hosts: every explicit Host alias
// of ~/.ssh/config and its Includes, with the settings a saved host holds
// (first value wins). Match blocks are not evaluated. Every input is bounded.

#include "storage/host_records.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

inline constexpr std::size_t ssh_config_max_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t ssh_config_max_directives = 16384;
inline constexpr std::size_t ssh_config_max_files = 128;
inline constexpr std::size_t ssh_config_max_depth = 16;
inline constexpr std::size_t ssh_config_max_glob_matches = 129;
inline constexpr std::size_t ssh_config_max_aliases = 1024;
inline constexpr std::string_view ssh_config_group = "SSH Config";
inline constexpr std::string_view ssh_config_color = "#38bdf8";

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

struct HostPattern {
    WildcardPattern pattern;
    std::optional<std::string> explicit_name;
    bool negated = false;
};
// Absent for a token that is no valid pattern.
std::optional<HostPattern> parse_host_pattern(std::string_view token);

// One line's value split into tokens with OpenSSH's quoting rules.
std::vector<std::string> tokenize_config_line(std::string_view value);

struct ImportedSshHosts {
    std::vector<SaveHostPayload> hosts;
    std::size_t omitted = 0;
};

ImportedSshHosts parse_ssh_config_hosts(const std::filesystem::path& config, const std::filesystem::path& home,
                                        const std::string& default_user,
                                        const std::optional<std::filesystem::path>& bounding_folder);

// ~/.ssh/config of the profile folder; empty without a profile folder.
std::vector<SaveHostPayload> read_user_ssh_config();
std::vector<SaveHostPayload> read_user_ssh_config(const std::optional<std::filesystem::path>& home);

// A configuration file the user picked: every file read must lie in its folder.
ImportedSshHosts read_selected_ssh_config(const std::filesystem::path& path);

} // namespace brackwen::storage
