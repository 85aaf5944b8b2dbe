#pragma once

// The application's own commands.
// Each command's signature, declared once (commands/command_decl.hpp).

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

namespace brackwen {

struct GetAppVersion {};
template <>
struct RecordDecl<GetAppVersion> {
    static constexpr std::string_view name = "get_app_version";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::string;
    static constexpr auto fields = std::tuple{};
};

} // namespace brackwen
