#pragma once

// Workspace documents saved to and opened from files the user picks.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct SaveWorkspaceFile {
    std::string name;
    RawText document;
};
template <>
struct RecordDecl<SaveWorkspaceFile> {
    using R = SaveWorkspaceFile;
    static constexpr std::string_view name = "save_workspace_file";
    static constexpr Crosses crosses = Crosses::in;
    using Result = bool;
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("document", &R::document),
    };
};

struct PickWorkspaceFile {};
template <>
struct RecordDecl<PickWorkspaceFile> {
    static constexpr std::string_view name = "pick_workspace_file";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::optional<std::string>;
    static constexpr auto fields = std::tuple{};
};

} // namespace brackwen
