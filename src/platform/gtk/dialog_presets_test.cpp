#include "platform/gtk/dialog_presets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brackwen::shell {

// BRACKWEN_TEST_OPEN_PATHS: the paths, one a line; a blank line parts the
// picks of successive dialogs, in the order they are asked. Past the last
// pick, the last one answers again.
std::optional<std::vector<std::string>> preset_open_paths() {
    const char* listed = std::getenv("BRACKWEN_TEST_OPEN_PATHS");
    if (!listed) return std::nullopt;
    static std::atomic<std::size_t> asked{0};
    const std::size_t index = asked++;
    std::vector<std::vector<std::string>> picks(1);
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            picks.back().push_back(line);
        } else if (!picks.back().empty()) {
            picks.emplace_back();
        }
    }
    if (picks.size() > 1 && picks.back().empty()) picks.pop_back();
    return picks[std::min(index, picks.size() - 1)];
}

// BRACKWEN_TEST_SAVE_DIR: the folder.
std::optional<std::filesystem::path> preset_save_folder() {
    const char* folder = std::getenv("BRACKWEN_TEST_SAVE_DIR");
    if (!folder) return std::nullopt;
    return std::filesystem::path(folder);
}

// BRACKWEN_TEST_DIALOG_ANSWERS names a file of one JSON line per dialog, in
// the order they are asked: a list of paths, null (cancelled) or
// {"uri":"..."} (a choice that is no local file). A dialog past the last
// line is cancelled.
std::optional<std::optional<std::vector<std::string>>> queued_dialog_answer() {
    const char* file = std::getenv("BRACKWEN_TEST_DIALOG_ANSWERS");
    if (!file) return std::nullopt;
    static std::atomic<std::size_t> asked{0};
    const std::size_t index = asked++;
    std::ifstream in(file);
    std::size_t seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || seen++ != index) continue;
        auto answer = nlohmann::json::parse(line, nullptr, false);
        std::vector<std::string> choices;
        if (answer.is_array()) {
            for (const auto& p : answer)
                if (p.is_string()) choices.push_back(p.get<std::string>());
        } else if (answer.is_object() && answer.contains("uri") && answer["uri"].is_string()) {
            choices.push_back(answer["uri"].get<std::string>());
        }
        if (choices.empty()) break;
        return std::optional<std::vector<std::string>>(std::move(choices));
    }
    return std::optional<std::vector<std::string>>();
}

} // namespace brackwen::shell
