#pragma once

// The two steps of an import: a preview that reads the chosen files and
// classifies every profile against the saved hosts, and a confirmation that
// saves the "ready" ones if the library still classifies them the same.

#include "profile_import/profile_import_state.hpp"
#include "profile_import/session_files.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::storage {
class HostStore;
}

namespace brackwen::profile_import {

inline constexpr std::size_t max_import_files = 32;
inline constexpr std::size_t max_import_profiles = 1024;
inline constexpr std::chrono::seconds preview_lifetime{300};
inline constexpr std::string_view unavailable_message = "Import preview unavailable";
inline constexpr std::string_view invalid_token_message = "Invalid import preview";
inline constexpr std::string_view preview_again_message = "Preview the import again";
inline constexpr std::string_view expired_message = "Import preview expired. Select the files again.";
inline constexpr std::string_view changed_message = "Saved hosts changed. Preview the files again before importing.";
inline constexpr std::string_view not_local_message = "Expected a local session file";

struct CollectedProfiles {
    std::vector<SaveHostPayload> profiles;
    std::vector<ProfileImportFormat> formats; // one per profile
    std::vector<ProfileImportFileIssue> files;
    std::uint64_t omitted = 0;
};

// Reads the chosen files in order; too many files or profiles, or a choice
// that is no local path, fail the whole preview.
CollectedProfiles collect_import_files(const std::vector<std::string>& chosen);

std::vector<ProfileImportHostStatus> build_import_preview(const std::vector<SaveHostPayload>& profiles,
                                                          const std::vector<HostEntry>& saved);

// Stores the preview (or empties the state when nothing is ready) and
// answers it. `token` is used only when a profile is ready.
ProfileImportPreview store_import_preview(ProfileImportState& state, CollectedProfiles collected,
                                          std::vector<ProfileImportHostStatus> statuses, const Uuid& token);

// Takes the stored preview for `token` out of the state: it works once.
StoredProfileImport take_import_preview(ProfileImportState& state, std::string_view token);

// Saves the "ready" profiles in one IMMEDIATE transaction after classifying
// them again; answers the number saved.
std::size_t apply_profile_import(storage::HostStore& store, const StoredProfileImport& stored);

} // namespace brackwen::profile_import
