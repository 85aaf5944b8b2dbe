// Azure: what "az vm list --show-details --output json" prints.

#include "profile_import/cloud_inventory.hpp"
#include "profile_import/import_text.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace brackwen::profile_import::cloud {

namespace {

std::optional<std::string> first_usable_in_list(const json::Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view text = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (auto a = usable_ip_address(text.substr(start, comma - start))) return a;
        start = comma + 1;
    }
    return std::nullopt;
}

} // namespace

bool has_azure_vm_shape(const json::Value& e) {
    if (!e.is_object()) return false;
    auto type = member(e, "type");
    // A string "type" decides on its own, compared without case. Only when there is none does
    // either address key count as a VM.
    if (type && type->is_string())
        return equals_ascii_nocase(type->get_ref<const std::string&>(), "Microsoft.Compute/virtualMachines");
    return member(e, "publicIps") || member(e, "privateIps");
}

std::optional<SaveHostPayload> read_azure_vm(const json::Value& e) {
    if (!has_azure_vm_shape(e)) return std::nullopt;
    if (is_windows_platform(path_of(e, {"storageProfile", "osDisk", "osType"}))) return std::nullopt;
    auto address = first_usable_in_list(member(e, "publicIps"));
    if (!address) address = first_usable_in_list(member(e, "privateIps"));
    if (!address) return std::nullopt;
    auto name = member(e, "name");
    if (!name || !name->is_string()) return std::nullopt;
    // The admin name replaces the default only when it is not blank after trimming, so user is
    // never empty when its first character is checked below.
    std::string user = "azureuser";
    if (auto admin = path_of(e, {"osProfile", "adminUsername"}); admin && admin->is_string()) {
        auto trimmed = trim_unicode(admin->get_ref<const std::string&>());
        if (!trimmed.empty()) user = std::string(trimmed);
    }
    // A user starting with '-', or holding anything but ASCII letters, digits, '.', '_' and '-',
    // drops the VM rather than falling back to the default.
    if (user.front() == '-') return std::nullopt;
    if (!std::all_of(user.begin(), user.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
        return std::nullopt;
    return split_user_at_host(name->get_ref<const std::string&>(), *address, 22, user,
                              ProfileImportFormat::cloud_azure);
}

} // namespace brackwen::profile_import::cloud
