// DigitalOcean: what "doctl compute droplet list --output json" prints.

#include "profile_import/cloud_inventory.hpp"

namespace brackwen::profile_import::cloud {

// A droplet needs a non-negative integer "id" and a "networks" member of any type. A negative or
// fractional id, or a non-object element, fails.
bool has_droplet_shape(const json::Value& e) {
    auto id = member(e, "id");
    if (!id) return false;
    bool non_negative = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    return non_negative && member(e, "networks");
}

std::optional<SaveHostPayload> read_digitalocean_droplet(const json::Value& e) {
    if (!has_droplet_shape(e)) return std::nullopt;
    if (is_windows_platform(path_of(e, {"image", "distribution"}))) return std::nullopt;
    const json::Value* networks = member(e, "networks");
    std::optional<std::string> address;
    // Addresses are searched public v4, public v6, private v4, then private v6, and the first
    // usable one ends all three loops. A "networks" value that is no object yields no list and so
    // no address.
    for (std::string_view type : {"public", "private"}) {
        for (std::string_view family : {"v4", "v6"}) {
            auto list = member(*networks, family);
            if (!list || !list->is_array()) continue;
            for (const auto& entry : *list) {
                auto t = member(entry, "type");
                if (!t || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
                if ((address = usable_string(member(entry, "ip_address")))) break;
            }
            if (address) break;
        }
        if (address) break;
    }
    if (!address) return std::nullopt;
    auto name = member(e, "name");
    if (!name || !name->is_string()) return std::nullopt;
    // Droplets default to user root on port 22.
    return split_user_at_host(name->get_ref<const std::string&>(), *address, 22, "root",
                              ProfileImportFormat::cloud_digital_ocean);
}

} // namespace brackwen::profile_import::cloud
