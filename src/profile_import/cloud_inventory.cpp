// Which cloud an inventory comes from, told by the JSON's shape, and the
// helpers the vendors' readers share.

#include "profile_import/cloud_inventory.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace brackwen::profile_import {

namespace cloud {

// Compared without ASCII case, so "Windows" matches; a missing or non-string value is not Windows.
bool is_windows_platform(const json::Value* v) {
    return v && v->is_string() && equals_ascii_nocase(v->get_ref<const std::string&>(), "windows");
}

// Also null when `object` is no object, so callers can look up members on arrays or scalars
// without checking first.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An empty key list answers the root itself. A missing key or a non-object at any step answers
// null.
const json::Value* path_of(const json::Value& root, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &root;
    for (auto k : keys) {
        at = member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> usable_string(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return usable_ip_address(v->get_ref<const std::string&>());
}

} // namespace cloud

namespace {

// Failures of `read` count as skipped. Once profiles plus skipped reach max_cloud_vms before an
// element, the whole file is rejected; exactly max_cloud_vms elements still pass.
template <class Reader>
SessionFileResult collect_cloud_vms(const json::Value& elements, ProfileImportFormat format, Reader read) {
    SessionFileProfiles out;
    out.format = format;
    for (const auto& e : elements) {
        if (out.profiles.size() + out.skipped > max_cloud_vms - 1) return ProfileImportFileReason::unsupported;
        if (auto p = read(e)) out.profiles.push_back(std::move(*p));
        else ++out.skipped;
    }
    return out;
}

} // namespace

// A parse error or a discarded root means the text is no inventory. An object with a
// "Reservations" array is read as AWS. Otherwise the root must be an array, and Azure is tested
// before DigitalOcean. One element shaped like an Azure VM makes every element be read as Azure,
// and the others count as skipped.
SessionFileResult read_cloud_inventory(std::string_view text) {
    json::Value root;
    try {
        root = json::parse_bounded(text);
    } catch (const json::ReadError&) {
        return ProfileImportFileReason::unsupported;
    }
    if (root.is_discarded()) return ProfileImportFileReason::unsupported;
    if (auto reservations = cloud::member(root, "Reservations"); reservations && reservations->is_array())
        return cloud::read_aws_reservations(*reservations);
    if (!root.is_array()) return ProfileImportFileReason::unsupported;
    if (std::any_of(root.begin(), root.end(), cloud::has_azure_vm_shape))
        return collect_cloud_vms(root, ProfileImportFormat::cloud_azure, cloud::read_azure_vm);
    if (std::any_of(root.begin(), root.end(), cloud::has_droplet_shape))
        return collect_cloud_vms(root, ProfileImportFormat::cloud_digital_ocean, cloud::read_digitalocean_droplet);
    return ProfileImportFileReason::unsupported;
}

} // namespace brackwen::profile_import
