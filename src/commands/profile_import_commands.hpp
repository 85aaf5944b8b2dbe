#pragma once

// Profile import in two steps: a preview keeps a one-time token, the
// confirmation saves the "ready" hosts.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct PreviewProfileImport {};
template <>
struct RecordDecl<PreviewProfileImport> {
    static constexpr std::string_view name = "preview_profile_import";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::optional<ProfileImportPreview>;
    static constexpr auto fields = std::tuple{};
};

struct ConfirmProfileImport {
    std::string token;
};
template <>
struct RecordDecl<ConfirmProfileImport> {
    using R = ConfirmProfileImport;
    static constexpr std::string_view name = "confirm_profile_import";
    static constexpr Crosses crosses = Crosses::in;
    using Result = ProfileImportResult;
    static constexpr auto fields = std::tuple{
        field("token", &R::token),
    };
};

} // namespace brackwen
