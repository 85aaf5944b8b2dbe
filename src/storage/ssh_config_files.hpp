#pragma once

// The files of one OpenSSH client configuration: the file itself and those
// its Include lines name, read under the configuration's limits (bytes,
// files, depth, no loops) and, for a file the user picked, only from inside
// its folder.

#include "storage/ssh_config.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {

class SshConfigFiles {
public:
    // `bounding_folder`: the picked file's folder (canonical), which every
    // file read must lie in; none for the user's own configuration.
    SshConfigFiles(std::filesystem::path home, std::optional<std::filesystem::path> bounding_folder);

    // A file's text, counted against the limits; nothing for a missing
    // Include. The file counts as open, for the loop and depth checks,
    // until leave().
    std::optional<std::string> enter(const std::filesystem::path& path, bool top);
    void leave();

    // The files an Include token names, in order: its ${NAME} references
    // and a leading "~" expanded, a relative path taken from ~/.ssh (or the
    // picked folder), wildcards matched. A token that does not expand names none.
    std::vector<std::filesystem::path> include_paths(const std::string& token) const;

    const std::filesystem::path& home() const { return home_; }

private:
    std::vector<std::filesystem::path> include_chain_;
    std::size_t files_read_ = 0;
    std::size_t bytes_left_ = ssh_config_max_bytes;
    std::filesystem::path home_;
    std::optional<std::filesystem::path> bounding_folder_;
};

// ${NAME} references replaced by the environment; absent when one is
// unterminated, unset or not valid UTF-8.
std::optional<std::string> expand_config_tokens(std::string_view token);

// A leading "~/" as the home folder.
std::string expand_tilde(std::string_view text, const std::filesystem::path& home);

} // namespace brackwen::storage
