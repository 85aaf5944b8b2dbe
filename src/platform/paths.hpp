#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brackwen {
// Names the data directory, the single-instance socket and the desktop entry.
inline constexpr std::string_view app_identifier = "com.tarnfield.client";
} // namespace brackwen

namespace brackwen::paths {

// The user's profile folder ($HOME, else the password database's entry).
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier.
// Absent when neither can be resolved.
std::optional<std::filesystem::path> data_dir();

// The XDG download folder ($XDG_DOWNLOAD_DIR, else ~/Downloads).
std::optional<std::filesystem::path> download_dir();

} // namespace brackwen::paths
