#pragma once

// Links opened from the desktop, taken by the main window.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct TakeDesktopLaunches {};
template <>
struct RecordDecl<TakeDesktopLaunches> {
    static constexpr std::string_view name = "take_desktop_launches";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<std::string>;
    static constexpr auto fields = std::tuple{};
};

} // namespace brackwen
