/*
 * Runs an import in two steps. collect_import_files reads the chosen files, build_import_preview
 * classifies each profile against the saved SSH hosts, and store_import_preview keeps the result
 * in the shared ProfileImportState under a token. Later, take_import_preview removes that preview
 * once. apply_profile_import then classifies it again inside the host store's import and throws if
 * anything changed. Every access to the state goes through with_state, which holds its mutex.
 */
#include "profile_import/preview.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "storage/host_store.hpp"
#include "storage/proxy_jump.hpp"

#include <unordered_map>
#include <unordered_set>

namespace brackwen::profile_import {

namespace {

// ASCII-only case folding over equal lengths: "Web.EXAMPLE" equals "web.example", while bytes
// outside A–Z must match exactly.
bool same_host_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto la = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
        auto lb = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
        if (la != lb) return false;
    }
    return true;
}

template <class A, class B>
bool same_endpoint(const A& a, const B& b) {
    return same_host_text(a.host, b.host) && a.port == b.port && a.username == b.username &&
           a.proxy_jump == b.proxy_jump;
}

// The state's lock; a holder that fails other than by an Error leaves the
// state poisoned, and every later caller gets the same text.
template <class F>
decltype(auto) with_state(ProfileImportState& state, F&& f) {
    std::lock_guard lock(state.mutex);
    // Once poisoned, every call fails with the same message and f never runs.
    if (state.poisoned) throw Error(std::string(unavailable_message));
    try {
        return std::forward<F>(f)();
    } catch (const Error&) {
        throw;
    } catch (...) {
        state.poisoned = true;
        throw;
    }
}

} // namespace

CollectedProfiles collect_import_files(const std::vector<std::string>& chosen) {
    if (chosen.size() > max_import_files)
        throw Error(brackwen::format("Select up to {} files at a time", max_import_files));
    CollectedProfiles out;
    for (const auto& choice : chosen) {
        // A choice that is not an absolute path aborts the whole collection, even after earlier
        // files were read.
        if (choice.empty() || choice.front() != '/') throw Error(std::string(not_local_message));
        std::filesystem::path path(choice);
        auto result = read_session_file_profiles(path);
        if (auto* reason = std::get_if<ProfileImportFileReason>(&result)) {
            out.files.push_back(file_issue_from_path(path, *reason));
            ++out.omitted;
            continue;
        }
        auto& file = std::get<SessionFileProfiles>(result);
        // The limit is cumulative: 1000 profiles already collected plus a file of 30 gives 1030,
        // over 1024, and fails everything.
        if (out.profiles.size() + file.profiles.size() > max_import_profiles)
            throw Error(brackwen::format("Imports are limited to {} profiles", max_import_profiles));
        // A file that parsed but yielded no profile and skipped nothing is reported as
        // unsupported.
        if (file.profiles.empty() && file.skipped == 0) {
            out.files.push_back(file_issue_from_path(path, ProfileImportFileReason::unsupported));
            ++out.omitted;
            continue;
        }
        out.omitted += file.skipped;
        for (auto& p : file.profiles) {
            out.profiles.push_back(std::move(p));
            out.formats.push_back(file.format);
        }
    }
    return out;
}

std::vector<ProfileImportHostStatus> build_import_preview(const std::vector<SaveHostPayload>& profiles,
                                                          const std::vector<HostEntry>& saved) {
    std::unordered_map<std::string, std::vector<const HostEntry*>> saved_by_label;
    // Labels are grouped without case. A saved label held by more than one SSH host conflicts
    // outright.
    for (const auto& h : saved)
        if (h.protocol == HostProtocol::ssh) saved_by_label[to_lower_unicode(h.label)].push_back(&h);

    std::unordered_set<std::string> conflicts;
    for (const auto& [label, hosts] : saved_by_label)
        if (hosts.size() > 1) conflicts.insert(label);

    std::vector<std::string> labels;
    std::vector<char> matches(profiles.size(), 0);
    std::unordered_map<std::string, std::size_t> first_by_label;
    std::unordered_map<std::string, std::vector<std::string>> dependents; // hop -> labels jumping through it
    labels.reserve(profiles.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto& p = profiles[i];
        std::string k = to_lower_unicode(p.label);
        labels.push_back(k);
        if (auto it = saved_by_label.find(k); it != saved_by_label.end()) {
            // A profile is a match only when its label names exactly one saved host with the same
            // endpoint; a different endpoint under that label is a conflict.
            if (it->second.size() == 1 && same_endpoint(p, *it->second.front())) matches[i] = 1;
            else conflicts.insert(k);
        }
        // A repeated label in the import matches its first occurrence when the endpoints agree and
        // conflicts otherwise.
        if (auto [it, fresh] = first_by_label.try_emplace(k, i); !fresh) {
            if (same_endpoint(p, profiles[it->second])) matches[i] = 1;
            else conflicts.insert(k);
        }
        if (p.proxy_jump) {
            try {
                // Each hop's host is keyed like a label, so a jump through "Bastion" depends on
                // the profile labelled "bastion". A jump that fails to parse makes its own label
                // conflict.
                for (const auto& hop : storage::parse_proxy_jump(*p.proxy_jump))
                    dependents[to_lower_unicode(hop.host)].push_back(k);
            } catch (const Error&) {
                conflicts.insert(k);
            }
        }
    }

    // A label jumping through a conflicting one conflicts too; each label
    // enters the list once, so cycles end.
    std::vector<std::string> work(conflicts.begin(), conflicts.end());
    // For example, if "bastion" conflicts, "app" jumps through it and "db" jumps through "app",
    // then popping "bastion" adds "app" and popping "app" adds "db".
    while (!work.empty()) {
        std::string label = std::move(work.back());
        work.pop_back();
        auto it = dependents.find(label);
        if (it == dependents.end()) continue;
        for (const auto& d : it->second)
            if (conflicts.insert(d).second) work.push_back(d);
    }

    std::vector<ProfileImportHostStatus> statuses;
    statuses.reserve(profiles.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        // Conflict wins over existing, and existing over ready.
        if (conflicts.contains(labels[i])) statuses.push_back(ProfileImportHostStatus::conflict);
        else if (matches[i]) statuses.push_back(ProfileImportHostStatus::existing);
        else statuses.push_back(ProfileImportHostStatus::ready);
    }
    return statuses;
}

ProfileImportPreview store_import_preview(ProfileImportState& state, CollectedProfiles collected,
                                          std::vector<ProfileImportHostStatus> statuses, const Uuid& token) {
    ProfileImportPreview preview;
    preview.omitted = collected.omitted;
    preview.files = std::move(collected.files);
    for (std::size_t i = 0; i < collected.profiles.size(); ++i) {
        const auto& p = collected.profiles[i];
        preview.hosts.push_back({p.label, p.host, p.port, p.username, p.proxy_jump, collected.formats[i], statuses[i]});
        if (statuses[i] == ProfileImportHostStatus::ready) ++preview.ready;
    }
    std::shared_ptr<StoredProfileImport> stored;
    // statuses must be as long as the profiles. Only a preview with a ready profile is kept and
    // given a token; otherwise stored stays null.
    if (preview.ready > 0) {
        stored = std::make_shared<StoredProfileImport>();
        stored->profiles = std::move(collected.profiles);
        stored->statuses = std::move(statuses);
        stored->token = token;
        stored->omitted = preview.omitted;
        preview.token = token.to_string();
    }
    with_state(state, [&] {
        // Under the lock the preview is stamped and replaces any earlier one, even with null, so
        // only the latest call's preview can be taken.
        if (stored) stored->created_at = state.clock();
        state.stored = std::move(stored);
    });
    return preview;
}

StoredProfileImport take_import_preview(ProfileImportState& state, std::string_view token) {
    auto wanted = Uuid::parse(token);
    if (!wanted) throw Error(std::string(invalid_token_message));
    auto taken = with_state(state, [&] {
        if (!state.stored || state.stored->token != *wanted) throw Error(std::string(preview_again_message));
        // A preview expires only when its age exceeds preview_lifetime, so one exactly 300 seconds
        // old is still taken. An expired preview is dropped from the state.
        if (state.clock() - state.stored->created_at > preview_lifetime) {
            state.stored.reset();
            throw Error(std::string(expired_message));
        }
        // Leaving null behind makes a second take with the same token fail.
        return std::exchange(state.stored, nullptr);
    });
    return std::move(*taken);
}

std::size_t apply_profile_import(storage::HostStore& store, const StoredProfileImport& stored) {
    return store.apply_import(stored.profiles, [&](const std::vector<HostEntry>& saved) {
        // The callback classifies the stored profiles against the saved hosts the store passes in.
        // Any change throws; otherwise it answers which stored profiles are ready.
        if (build_import_preview(stored.profiles, saved) != stored.statuses) throw Error(std::string(changed_message));
        std::vector<bool> ready;
        for (auto status : stored.statuses) ready.push_back(status == ProfileImportHostStatus::ready);
        return ready;
    });
}

} // namespace brackwen::profile_import
