#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace brackwen {

// The feature groups that run only for the window labelled "main", with the
// text a call from any other window fails with.
namespace main_only {
inline constexpr std::string_view startup = "Startup recovery is only available in the main window";
inline constexpr std::string_view launches = "Desktop launches are only available in the main window";
inline constexpr std::string_view imports = "Host imports are available in the main window only";
inline constexpr std::string_view vault = "Vault tools are available in the main window only";
inline constexpr std::string_view session_tools = "Session tools are available in the main window";
inline constexpr std::string_view tmux = "tmux is available in the main window";
} // namespace main_only

inline void require_main_window(std::string_view window_label, std::string_view group_text) {
    if (window_label != "main") throw Error(std::string(group_text));
}

} // namespace brackwen
