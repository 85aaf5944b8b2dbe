/*
 * Fuzz bodies for the profile-import readers and the workspace files. Each body decodes or parses
 * arbitrary bytes and aborts through require when a result breaks a promise the readers make.
 * check_profiles holds the checks shared by the session-file readers. The per-format bodies decode
 * the bytes first, then add their own count limits. host_address and workspace_envelope check that
 * normalising is stable and that results stay within their size bounds.
 */
#pragma once

// The bodies of the fuzz targets: each takes any bytes and must neither
// crash nor break the readers' promises. libFuzzer drives them in the fuzz
// build; the normal build replays their seeds (seed_replay_test.cpp).

#include "core/error.hpp"
#include "core/text.hpp"
#include "profile_import/session_files.hpp"
#include "workspace_files/workspace_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace brackwen::fuzz {

// Aborting instead of throwing makes libFuzzer record the input as a crash.
inline void require(bool ok) {
    if (!ok) std::abort();
}

// Every profile a reader gives passes the checks a saved host must pass.
inline void check_profiles(const profile_import::SessionFileResult& r) {
    // A result that holds no profile list has nothing to check.
    auto* files = std::get_if<profile_import::SessionFileProfiles>(&r);
    if (!files) return;
    for (const auto& p : files->profiles) {
        // A stored host must already be normalised, so validating it again returns it unchanged.
        require(profile_import::is_valid_import_host(p.host) == p.host);
        require(profile_import::is_clean_text(p.label, 128) && profile_import::is_clean_text(p.username, 128));
        require(p.port != 0);
    }
}

inline void session_text(std::string_view bytes) {
    auto text = profile_import::decode_session_bytes(bytes);
    if (text) require(is_valid_utf8(*text));
}

inline void putty_reg(std::string_view bytes) {
    if (auto text = profile_import::decode_session_bytes(bytes)) {
        auto r = profile_import::read_putty_export(*text);
        check_profiles(r);
        if (auto* files = std::get_if<profile_import::SessionFileProfiles>(&r))
            require(files->profiles.size() + files->skipped <= profile_import::max_putty_sessions);
    }
}

inline void xshell(std::string_view bytes) {
    if (auto text = profile_import::decode_session_bytes(bytes)) {
        auto r = profile_import::read_xshell_session(*text, "fuzz");
        check_profiles(r);
        // A successful read of one Xshell session file yields exactly one profile.
        if (auto* files = std::get_if<profile_import::SessionFileProfiles>(&r)) require(files->profiles.size() == 1);
    }
}

inline void cloud_json(std::string_view bytes) {
    if (auto text = profile_import::decode_session_bytes(bytes)) {
        auto r = profile_import::read_cloud_inventory(*text);
        check_profiles(r);
        if (auto* files = std::get_if<profile_import::SessionFileProfiles>(&r))
            require(files->profiles.size() + files->skipped <= profile_import::max_cloud_vms);
    }
}

inline void host_address(std::string_view bytes) {
    if (auto host = profile_import::is_valid_import_host(bytes)) {
        require(profile_import::is_valid_import_host(*host) == *host); // normalising twice changes nothing
    }
    if (auto address = profile_import::usable_ip_address(bytes)) {
        require(profile_import::usable_ip_address(*address) == *address);
        // Every usable IP address must also be accepted as an import host.
        require(profile_import::is_valid_import_host(*address).has_value());
    }
    (void)profile_import::is_clean_text(bytes, 128);
}

inline void workspace_envelope(std::string_view bytes) {
    try {
        workspace_files::check_workspace_document(bytes);
        // A document that passes the check can never exceed the size cap.
        require(bytes.size() <= workspace_files::workspace_max_bytes);
    } catch (const Error&) {
    }
    (void)workspace_files::workspace_file_name(bytes);
    // Sanitised names are at most 60 bytes, whatever the input.
    require(workspace_files::sanitize_workspace_name(bytes).size() <= 60);
}

} // namespace brackwen::fuzz
