// AWS: what "aws ec2 describe-instances --output json" prints.

#include "profile_import/cloud_inventory.hpp"

namespace brackwen::profile_import::cloud {

// Turns each reservation's instances into SSH profiles on port 22 with the default user ec2-user.
// Reservations without an Instances array are passed over, and instances that cannot be used count
// as skipped.
SessionFileResult read_aws_reservations(const json::Value& reservations) {
    SessionFileProfiles out;
    out.format = ProfileImportFormat::cloud_aws;
    for (const auto& r : reservations) {
        auto instances = member(r, "Instances");
        if (!instances || !instances->is_array()) continue;
        for (const auto& i : *instances) {
            // Profiles plus skipped must stay below max_cloud_vms before an instance is read, so a
            // listing with more instances than that rejects the whole file instead of importing
            // part of it.
            if (out.profiles.size() + out.skipped > max_cloud_vms - 1) return ProfileImportFileReason::unsupported;
            auto profile = [&]() -> std::optional<SaveHostPayload> {
                auto id = member(i, "InstanceId");
                if (!id || !id->is_string()) return std::nullopt;
                // Windows instances are skipped, and so are terminated or shutting-down ones; an
                // instance with no State.Name stays in.
                if (is_windows_platform(member(i, "Platform"))) return std::nullopt;
                if (auto state = path_of(i, {"State", "Name"}); state && state->is_string()) {
                    const auto& s = state->get_ref<const std::string&>();
                    if (s == "terminated" || s == "shutting-down") return std::nullopt;
                }
                std::optional<std::string> address;
                // The first address usable_ip_address accepts wins, public before private before
                // IPv6, so a rejected loopback PublicIpAddress falls through to the private one.
                for (auto key : {"PublicIpAddress", "PrivateIpAddress", "Ipv6Address"})
                    if ((address = usable_string(member(i, key)))) break;
                if (!address) return std::nullopt;
                std::string label = id->get<std::string>();
                // The label is the instance id unless a Name tag holds clean text within
                // max_label_chars; the first such tag is taken.
                if (auto tags = member(i, "Tags"); tags && tags->is_array()) {
                    for (const auto& t : *tags) {
                        auto key = member(t, "Key");
                        auto value = member(t, "Value");
                        if (key && key->is_string() && *key == "Name" && value && value->is_string() &&
                            is_clean_text(value->get_ref<const std::string&>(), max_label_chars)) {
                            label = value->get<std::string>();
                            break;
                        }
                    }
                }
                return split_user_at_host(label, *address, 22, "ec2-user", ProfileImportFormat::cloud_aws);
            }();
            if (profile) out.profiles.push_back(std::move(*profile));
            else ++out.skipped;
        }
    }
    return out;
}

} // namespace brackwen::profile_import::cloud
