/*
 * Defines the records that the profile import sends out. Three enums each come with an EnumDecl
 * that gives a type name and one text per enumerator, in declaration order. Four structs each come
 * with a RecordDecl that gives a type name and a tuple mapping each member to a camelCase field
 * name. ProfileImportPreview bundles the found hosts, the refused files with their reasons, and
 * two counts. ProfileImportResult carries the confirmed import's imported and skipped counts.
 * Every RecordDecl here is marked Crosses::out, and every EnumDecl sets read to false.
 */
#pragma once

// The profile import's records: the preview of found hosts and unread files,
// and the import's counts.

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

// The texts array pairs with the enumerators by position, so open_ssh is "openSsh" and
// cloud_digital_ocean is "cloudDigitalOcean". A new enumerator needs its text at the same index,
// and the array size must grow with it.
enum class ProfileImportFormat { open_ssh, putty, xshell, cloud_aws, cloud_digital_ocean, cloud_azure };
template <>
struct EnumDecl<ProfileImportFormat> {
    static constexpr std::string_view name = "ProfileImportFormat";
    static constexpr std::array<std::string_view, 6> texts{"openSsh",  "putty",           "xshell",
                                                           "cloudAws", "cloudDigitalOcean", "cloudAzure"};
    static constexpr bool read = false;
};
// The session-file code sets each reason. xshell_archive comes from an .xts extension. unreadable
// comes from undecodable text or a directory. unsafe_config comes from an OpenSSH configuration
// read that throws. unsupported comes from the individual readers.
enum class ProfileImportFileReason { unreadable, unsupported, xshell_archive, unsafe_config };
template <>
struct EnumDecl<ProfileImportFileReason> {
    static constexpr std::string_view name = "ProfileImportFileReason";
    static constexpr std::array<std::string_view, 4> texts{"unreadable", "unsupported", "xshellArchive",
                                                           "unsafeConfig"};
    static constexpr bool read = false;
};
enum class ProfileImportHostStatus { ready, existing, conflict };
template <>
struct EnumDecl<ProfileImportHostStatus> {
    static constexpr std::string_view name = "ProfileImportHostStatus";
    static constexpr std::array<std::string_view, 3> texts{"ready", "existing", "conflict"};
    static constexpr bool read = false;
};

// port defaults to 0 here, but both the PuTTY and Xshell readers fill in 22 when the file gives no
// port. proxy_jump stays empty unless it is set.
struct ProfileImportHost {
    std::string label;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> proxy_jump;
    ProfileImportFormat format = ProfileImportFormat::open_ssh;
    ProfileImportHostStatus status = ProfileImportHostStatus::ready;
};
template <>
struct RecordDecl<ProfileImportHost> {
    using R = ProfileImportHost;
    static constexpr std::string_view name = "ProfileImportHost";
    static constexpr Crosses crosses = Crosses::out;
    // The wire names are camelCase spellings of the members, for example proxy_jump becomes
    // "proxyJump". The tuple order is the order in which the fields are listed.
    static constexpr auto fields = std::tuple{
        field("label", &R::label),       field("host", &R::host),         field("port", &R::port),
        field("username", &R::username), field("proxyJump", &R::proxy_jump), field("format", &R::format),
        field("status", &R::status),
    };
};

struct ProfileImportFileIssue {
    std::string file_name;
    ProfileImportFileReason reason = ProfileImportFileReason::unreadable;
};
template <>
struct RecordDecl<ProfileImportFileIssue> {
    using R = ProfileImportFileIssue;
    static constexpr std::string_view name = "ProfileImportFileIssue";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("fileName", &R::file_name),
        field("reason", &R::reason),
    };
};

// omitted and ready are 64-bit counts that sit beside the host and file lists. token is optional
// and may be absent from a preview.
struct ProfileImportPreview {
    std::optional<std::string> token;
    std::vector<ProfileImportHost> hosts;
    std::vector<ProfileImportFileIssue> files;
    std::uint64_t omitted = 0;
    std::uint64_t ready = 0;
};
template <>
struct RecordDecl<ProfileImportPreview> {
    using R = ProfileImportPreview;
    static constexpr std::string_view name = "ProfileImportPreview";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("token", &R::token),     field("hosts", &R::hosts), field("files", &R::files),
        field("omitted", &R::omitted), field("ready", &R::ready),
    };
};

// Reports the confirmed import as two counts only; no individual hosts are listed.
struct ProfileImportResult {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
};
template <>
struct RecordDecl<ProfileImportResult> {
    using R = ProfileImportResult;
    static constexpr std::string_view name = "ProfileImportResult";
    static constexpr Crosses crosses = Crosses::out;
    static constexpr auto fields = std::tuple{
        field("imported", &R::imported),
        field("skipped", &R::skipped),
    };
};

} // namespace brackwen
