/*
 * The release build's presets: none, and no queued answers, so every file dialog goes to the
 * chooser.
 */
#include "platform/gtk/dialog_presets.hpp"

namespace brackwen::shell {

std::optional<std::vector<std::string>> preset_open_paths() { return std::nullopt; }

std::optional<std::filesystem::path> preset_save_folder() { return std::nullopt; }

std::optional<std::optional<std::vector<std::string>>> queued_dialog_answer() { return std::nullopt; }

} // namespace brackwen::shell
