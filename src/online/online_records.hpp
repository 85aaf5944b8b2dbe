/*
 * Records the online commands exchange: an AI chat message and result, an update-check result and
 * download progress. Each struct is paired with a RecordDecl specialization that gives it a name,
 * a Crosses direction and a tuple binding each member to the camelCase key it is read or written
 * under, such as has_update to "hasUpdate". AiChatMessage is the only one declared Crosses::both;
 * the other three are Crosses::out.
 */
#pragma once

// The online services' records: the update check and download, and AI chat.

#include "core/record_decl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace brackwen {

struct AiChatMessage {
    std::string role;
    std::string content;
};
// The field tuple's order and keys are the record's wire shape, so renaming a member here does not
// change its key.
template <>
struct RecordDecl<AiChatMessage> {
    using R = AiChatMessage;
    static constexpr std::string_view name = "AiChatMessage";
    static constexpr Crosses crosses = Crosses::both;
    static constexpr auto fields = std::tuple{
        field("role", &R::role),
        field("content", &R::content),
    };
};

struct UpdateCheckResult {
    bool has_update = false;
    std::string current_version;
    std::string latest_version;
    std::optional<std::string> pub_date;
    bool mandatory = false;
    std::string notes;
    std::optional<std::string> notes_en;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> homepage;
    std::string platform_key;
    std::string manifest_url;
};
// Keys here must stay in step with the members; pubDate, notesEn, downloadUrl, sha256 and homepage
// are optionals and may be absent.
template <>
struct RecordDecl<UpdateCheckResult> {
    using R = UpdateCheckResult;
    static constexpr std::string_view name = "UpdateCheckResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("hasUpdate", &R::has_update),
        field("currentVersion", &R::current_version),
        field("latestVersion", &R::latest_version),
        field("pubDate", &R::pub_date),
        field("mandatory", &R::mandatory),
        field("notes", &R::notes),
        field("notesEn", &R::notes_en),
        field("downloadUrl", &R::download_url),
        field("sha256", &R::sha256),
        field("homepage", &R::homepage),
        field("platformKey", &R::platform_key),
        field("manifestUrl", &R::manifest_url),
    };
};

// total_bytes and percent are optional so that progress can still be sent when the total size is
// not known.
struct UpdateProgress {
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint32_t> percent; // 0 to 100, a whole number
    std::string stage;
};
template <>
struct RecordDecl<UpdateProgress> {
    using R = UpdateProgress;
    static constexpr std::string_view name = "UpdateProgress";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("downloadedBytes", &R::downloaded_bytes),
        field("totalBytes", &R::total_bytes),
        field("percent", &R::percent),
        field("stage", &R::stage),
    };
};

// reasoning is optional while content and model are plain strings, so only reasoning can be left
// out.
struct AiChatResult {
    std::string content;
    std::optional<std::string> reasoning;
    std::string model;
};
template <>
struct RecordDecl<AiChatResult> {
    using R = AiChatResult;
    static constexpr std::string_view name = "AiChatResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("content", &R::content),
        field("reasoning", &R::reasoning),
        field("model", &R::model),
    };
};

} // namespace brackwen
