#pragma once

// Workspace documents between the interface and a file the user picks. Only
// the envelope is checked; the layout inside is the interface's business.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackwen::workspace_files {

inline constexpr std::size_t workspace_max_bytes = 262144;
inline constexpr std::string_view filter_name = "Brackwen workspace";
inline constexpr std::string_view default_file_name = "brackwen-workspace.json";
inline constexpr std::string_view too_large_message = "Workspace file is too large";

// Size, then JSON, then the envelope; throws Error with the failure's text.
void check_workspace_document(std::string_view document);

std::string sanitize_workspace_name(std::string_view name);
// "brackwen-{slug}.json", or the default name for an empty slug.
std::string workspace_file_name(std::string_view name);

void write_workspace_file(const std::filesystem::path& path, std::string_view text);
std::string read_workspace_file(const std::filesystem::path& path);

} // namespace brackwen::workspace_files
