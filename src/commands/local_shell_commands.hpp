/*
 * Declares connect_local_shell, which reads the terminal's columns and rows, an optional working
 * directory and the channel for session events from the keys cols, rows, cwd and onEvent, and
 * answers with a string.
 */
#pragma once

// Local shells.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct ConnectLocalShell {
    std::uint32_t cols;
    std::uint32_t rows;
    std::optional<std::string> cwd;
    ChannelOf<SessionEvent> on_event;
};
template <>
struct RecordDecl<ConnectLocalShell> {
    using R = ConnectLocalShell;
    static constexpr std::string_view name = "connect_local_shell";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    static constexpr auto fields = std::tuple{
        field("cols", &R::cols),
        field("rows", &R::rows),
        field("cwd", &R::cwd),
        field("onEvent", &R::on_event),
    };
};

} // namespace brackwen
