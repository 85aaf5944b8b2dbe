#pragma once

// Answers to file dialogs given without asking. The test programs link
// dialog_presets_test.cpp, which reads them from their environment, so a
// test never waits on a real dialog; the release program links
// dialog_presets_none.cpp, which has none: every dialog asks the user.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::shell {

// The paths every open dialog answers with (possibly none); nullopt: ask.
std::optional<std::vector<std::string>> preset_open_paths();

// The folder a save dialog answers in, with the name the dialog offers; nullopt: ask.
std::optional<std::filesystem::path> preset_save_folder();

// The back end's next dialog answer in line: the choices, or nullopt for a
// cancelled dialog. Outer nullopt: no answers are queued.
std::optional<std::optional<std::vector<std::string>>> queued_dialog_answer();

} // namespace brackwen::shell
