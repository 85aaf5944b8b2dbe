#pragma once

// The cloud inventories' shared reading: a JSON listing of virtual machines
// from AWS (describe-instances), Azure (vm list with addresses) or
// DigitalOcean (droplets), each vendor's reader in its own file.

#include "core/json_read.hpp"
#include "profile_import/session_files.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::profile_import::cloud {

// A member of an object; null for a missing key or a value that is no object.
const json::Value* member(const json::Value& object, std::string_view key);
// A member reached through nested objects, key by key.
const json::Value* path_of(const json::Value& root, std::initializer_list<std::string_view> keys);
// A string value that is a usable address (usable_ip_address).
std::optional<std::string> usable_string(const json::Value* v);
bool is_windows_platform(const json::Value* v);

// AWS: the "Reservations" list.
SessionFileResult read_aws_reservations(const json::Value& reservations);

// Azure and DigitalOcean: a list of machines, recognised by their shape.
bool has_azure_vm_shape(const json::Value& element);
std::optional<SaveHostPayload> read_azure_vm(const json::Value& element);
bool has_droplet_shape(const json::Value& element);
std::optional<SaveHostPayload> read_digitalocean_droplet(const json::Value& element);

} // namespace brackwen::profile_import::cloud
