/*
 * Turns one chosen file into import profiles or into a refusal reason. The lowercased extension
 * picks the path: .xts is refused as an Xshell archive; .reg, .xsh and .json are decoded to text
 * and passed to their readers; a directory is unreadable; anything else goes to the OpenSSH
 * configuration reader. Every profile list then passes through validate_import_profile, and each
 * refused profile is added to the skipped count. Also holds the group name for each format and the
 * builder for a file's issue record.
 */
#include "profile_import/session_files.hpp"

#include "core/local_file.hpp"
#include "core/text.hpp"
#include "storage/ssh_config.hpp"

namespace brackwen::profile_import {

namespace fs = std::filesystem;

namespace {

// Passes a reason through untouched. Otherwise it keeps only the profiles that validation returns
// and adds the rest to skipped. For example, 5 profiles with 2 refused and an earlier skipped
// count of 1 leave 3 profiles and skipped at 3.
SessionFileResult validated(SessionFileResult result) {
    auto* files = std::get_if<SessionFileProfiles>(&result);
    if (!files) return result;
    std::vector<SaveHostPayload> kept;
    kept.reserve(files->profiles.size());
    for (auto& p : files->profiles) {
        if (auto v = validate_import_profile(std::move(p), files->format)) kept.push_back(std::move(*v));
        else ++files->skipped;
    }
    files->profiles = std::move(kept);
    return result;
}

} // namespace

std::string_view group_name(ProfileImportFormat format) {
    switch (format) {
    case ProfileImportFormat::open_ssh: return "OpenSSH";
    case ProfileImportFormat::putty: return "PuTTY";
    case ProfileImportFormat::xshell: return "Xshell";
    case ProfileImportFormat::cloud_aws: return "AWS";
    case ProfileImportFormat::cloud_digital_ocean: return "DigitalOcean";
    case ProfileImportFormat::cloud_azure: return "Azure";
    }
    // This is reached only for a value outside the six enumerators, which falls back to the
    // OpenSSH group.
    return "OpenSSH";
}

// FF FE is the UTF-16 little-endian mark and FE FF the big-endian one; each is stripped and passed
// on with a different flag. Otherwise a UTF-8 mark is dropped, and the rest must be valid UTF-8 or
// nothing is returned. A one-byte input never takes the UTF-16 path.
std::optional<std::string> decode_session_bytes(std::string_view bytes) {
    if (bytes.size() >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) return utf16_to_utf8(bytes.substr(2), true);
        if (b0 == 0xFE && b1 == 0xFF) return utf16_to_utf8(bytes.substr(2), false);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> read_session_file_text(const fs::path& path) {
    // Only regular files, looked at first: a FIFO or device could block the reader or never end.
    std::string bytes;
    if (!read_capped(path, bytes, {.cap = session_file_max_bytes, .look_first = true})) return std::nullopt;
    return decode_session_bytes(bytes);
}

SessionFileResult read_session_file_profiles(const fs::path& path) {
    std::string extension;
    // The extension string includes its dot, so size > 1 requires at least one character after it.
    // For example, "Hosts.REG" gives "reg". A non-UTF-8 or missing extension stays empty and leads
    // to the OpenSSH configuration path.
    if (auto ext = path.extension().string(); ext.size() > 1 && is_valid_utf8(ext))
        extension = to_lower_unicode(std::string_view(ext).substr(1));
    if (extension == "xts") return ProfileImportFileReason::xshell_archive;
    if (extension == "reg" || extension == "xsh" || extension == "json") {
        auto text = read_session_file_text(path);
        if (!text) return ProfileImportFileReason::unreadable;
        if (extension == "reg") return validated(read_putty_export(*text));
        if (extension == "json") return validated(read_cloud_inventory(*text));
        std::string stem = path.stem().string();
        // The file stem becomes the host's label. It falls back to "Xshell" when the stem is empty
        // or not valid UTF-8.
        return validated(read_xshell_session(*text, is_valid_utf8(stem) && !stem.empty() ? stem : "Xshell"));
    }
    // A folder has no text at all: that is "unreadable", not a refused configuration.
    if (std::error_code ec; fs::is_directory(path, ec)) return ProfileImportFileReason::unreadable;
    // The configuration reader's omitted count is carried over as skipped before validation adds
    // its own refusals.
    try {
        auto hosts = storage::read_selected_ssh_config(path);
        SessionFileProfiles out;
        out.format = ProfileImportFormat::open_ssh;
        out.profiles = std::move(hosts.hosts);
        out.skipped = hosts.omitted;
        return validated(std::move(out));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Its own wording stays behind: only the reason is shown.
        return ProfileImportFileReason::unsafe_config;
    }
}

// Only the final path component goes into the record, passed through lossy_utf8; directories above
// it are left out.
ProfileImportFileIssue file_issue_from_path(const fs::path& path, ProfileImportFileReason reason) {
    ProfileImportFileIssue issue;
    issue.file_name = lossy_utf8(path.filename().string());
    issue.reason = reason;
    return issue;
}

} // namespace brackwen::profile_import
