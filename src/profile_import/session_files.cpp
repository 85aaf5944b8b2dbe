#include "profile_import/session_files.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/local_file.hpp"
#include "core/text.hpp"
#include "storage/host_store.hpp"
#include "storage/ssh_config.hpp"

#include <unicode/uchar.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace brackwen::profile_import {

namespace fs = std::filesystem;

namespace {

// PuTTY's per-user sessions key, compared ignoring ASCII case.
constexpr std::string_view putty_sessions_key = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";
static_assert(putty_sessions_key.size() == 54);
// PuTTY's template for new sessions, never a host of its own.
constexpr std::string_view putty_default_session = "Default%20Settings";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        unsigned a = in[2 * i], b = in[2 * i + 1];
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    std::string out;
    out.reserve(units);
    // Encoded a piece at a time on the stack: appending to the string code
    // by code was half of reading an export near the size cap.
    constexpr std::size_t piece_size = 4096;
    char piece[piece_size + 4];
    std::size_t used = 0;
    for (std::size_t i = 0; i < units; ++i) {
        if (used >= piece_size) {
            out.append(piece, used);
            used = 0;
        }
        char16_t u = unit(i);
        if (u < 0x80) {
            piece[used++] = static_cast<char>(u);
            continue;
        }
        char32_t c = u;
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            char16_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        used += encode_utf8(c, piece + used);
    }
    out.append(piece, used);
    return out;
}

// Lines split at line feeds, a carriage return before one dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trim_unicode(line));
        start = end + 1;
    }
    return lines;
}

// A key and value split at the first "=": the key trimmed and lower-cased,
// the value trimmed.
std::optional<std::pair<std::string, std::string_view>> key_value(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{to_lower_unicode(trim_unicode(line.substr(0, eq))), trim_unicode(line.substr(eq + 1))};
}

bool is_alphabetic_or_numeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ipv6_with_zone(std::string_view text) {
    auto percent = text.find('%');
    std::string address(text.substr(0, percent));
    in6_addr a{};
    if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return false;
    if (percent == std::string_view::npos) return true;
    auto zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    return std::all_of(zone.begin(), zone.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_windows_platform(const json::Value* v) {
    return v && v->is_string() && equals_ascii_nocase(v->get_ref<const std::string&>(), "windows");
}

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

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

bool has_azure_vm_shape(const json::Value& e) {
    if (!e.is_object()) return false;
    auto type = member(e, "type");
    if (type && type->is_string())
        return equals_ascii_nocase(type->get_ref<const std::string&>(), "Microsoft.Compute/virtualMachines");
    return member(e, "publicIps") || member(e, "privateIps");
}

bool has_droplet_shape(const json::Value& e) {
    auto id = member(e, "id");
    if (!id) return false;
    bool non_negative = id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0);
    return non_negative && member(e, "networks");
}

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

std::optional<SaveHostPayload> read_azure_vm(const json::Value& e) {
    if (!has_azure_vm_shape(e)) return std::nullopt;
    if (is_windows_platform(path_of(e, {"storageProfile", "osDisk", "osType"}))) return std::nullopt;
    auto address = first_usable_in_list(member(e, "publicIps"));
    if (!address) address = first_usable_in_list(member(e, "privateIps"));
    if (!address) return std::nullopt;
    auto name = member(e, "name");
    if (!name || !name->is_string()) return std::nullopt;
    std::string user = "azureuser";
    if (auto admin = path_of(e, {"osProfile", "adminUsername"}); admin && admin->is_string()) {
        auto trimmed = trim_unicode(admin->get_ref<const std::string&>());
        if (!trimmed.empty()) user = std::string(trimmed);
    }
    if (user.front() == '-') return std::nullopt;
    if (!std::all_of(user.begin(), user.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
        return std::nullopt;
    return split_user_at_host(name->get_ref<const std::string&>(), *address, 22, user,
                              ProfileImportFormat::cloud_azure);
}

std::optional<SaveHostPayload> read_digitalocean_droplet(const json::Value& e) {
    if (!has_droplet_shape(e)) return std::nullopt;
    if (is_windows_platform(path_of(e, {"image", "distribution"}))) return std::nullopt;
    const json::Value* networks = member(e, "networks");
    std::optional<std::string> address;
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
    return split_user_at_host(name->get_ref<const std::string&>(), *address, 22, "root",
                              ProfileImportFormat::cloud_digital_ocean);
}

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

SessionFileResult read_aws(const json::Value& reservations) {
    SessionFileProfiles out;
    out.format = ProfileImportFormat::cloud_aws;
    for (const auto& r : reservations) {
        auto instances = member(r, "Instances");
        if (!instances || !instances->is_array()) continue;
        for (const auto& i : *instances) {
            if (out.profiles.size() + out.skipped > max_cloud_vms - 1) return ProfileImportFileReason::unsupported;
            auto profile = [&]() -> std::optional<SaveHostPayload> {
                auto id = member(i, "InstanceId");
                if (!id || !id->is_string()) return std::nullopt;
                if (is_windows_platform(member(i, "Platform"))) return std::nullopt;
                if (auto state = path_of(i, {"State", "Name"}); state && state->is_string()) {
                    const auto& s = state->get_ref<const std::string&>();
                    if (s == "terminated" || s == "shutting-down") return std::nullopt;
                }
                std::optional<std::string> address;
                for (auto key : {"PublicIpAddress", "PrivateIpAddress", "Ipv6Address"})
                    if ((address = usable_string(member(i, key)))) break;
                if (!address) return std::nullopt;
                std::string label = id->get<std::string>();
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
    return "OpenSSH";
}

std::optional<std::string> decode_session_bytes(std::string_view bytes) {
    if (bytes.size() >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), true);
        if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), false);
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

bool is_clean_text(std::string_view text, std::size_t max_chars) {
    if (trim_unicode(text).empty() || !is_valid_utf8(text)) return false;
    std::size_t count = 0;
    bool clean = true;
    for_each_code_point(text, [&](char32_t c, std::string_view) {
        ++count;
        if (c <= 31 || (c >= 127 && c <= 159)) clean = false;
    });
    return clean && count <= max_chars;
}

std::optional<std::string> is_valid_import_host(std::string_view text) {
    std::string_view host = trim_unicode(text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!is_clean_text(host, 255) || host.front() == '-' || host.front() == '.') return std::nullopt;
    if (host.find(':') != std::string_view::npos) {
        if (!is_ipv6_with_zone(host)) return std::nullopt;
        return std::string(host);
    }
    bool ok = true;
    for_each_code_point(host, [&](char32_t c, std::string_view) {
        if (!(is_alphabetic_or_numeric(c) || c == '-' || c == '.' || c == '_')) ok = false;
    });
    if (!ok) return std::nullopt;
    return std::string(host);
}

std::optional<std::string> usable_ip_address(std::string_view text) {
    std::string t(trim_unicode(text));
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        bool all_zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        if (all_zero || broadcast || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239))
            return std::nullopt;
        ::inet_ntop(AF_INET, &v4, out, sizeof out);
        return std::string(out);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, t.c_str(), &v6) != 1) return std::nullopt;
    const auto* b = v6.s6_addr;
    bool zero_prefix = std::all_of(b, b + 15, [](unsigned char x) { return x == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return std::nullopt;
    if (b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return std::nullopt;
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
}

std::optional<SaveHostPayload> split_user_at_host(std::string_view label, std::string_view host, std::uint16_t port,
                                                  std::string_view user, ProfileImportFormat format) {
    std::string resolved_user;
    std::string_view host_part = host;
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
        std::string_view user_part = host.substr(0, at);
        host_part = host.substr(at + 1);
        if (!user.empty() && user_part != user) return std::nullopt;
        resolved_user = user.empty() ? std::string(user_part) : std::string(user);
    } else {
        resolved_user = user.empty() ? storage::default_username() : std::string(user);
    }
    auto normalized = is_valid_import_host(host_part);
    if (!normalized || !is_clean_text(label, max_label_chars) || port == 0 ||
        !is_clean_text(resolved_user, max_label_chars))
        return std::nullopt;
    SaveHostPayload p;
    p.label = std::string(label);
    p.group = std::string(group_name(format));
    p.protocol = HostProtocol::ssh;
    p.host = std::move(*normalized);
    p.port = port;
    p.username = std::move(resolved_user);
    p.auth_type = AuthType::agent;
    p.color_tag = std::string(import_color);
    return p;
}

std::optional<SaveHostPayload> validate_import_profile(SaveHostPayload profile, ProfileImportFormat format) {
    auto host = is_valid_import_host(profile.host);
    if (!host || !is_clean_text(profile.label, max_label_chars) || !is_clean_text(profile.username, max_label_chars))
        return std::nullopt;
    profile.host = std::move(*host);
    profile.group = std::string(group_name(format));
    return profile;
}

std::optional<std::string> parse_reg_string(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= inner.size() || (inner[i + 1] != '\\' && inner[i + 1] != '"')) return std::nullopt;
            out += inner[++i];
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<std::uint32_t> parse_reg_dword(std::string_view value) {
    if (!value.starts_with("dword:")) return std::nullopt;
    value.remove_prefix(6);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(digit);
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string decode_session_name(std::string_view stored) {
    std::string out;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != '%') {
            out += stored[i];
            continue;
        }
        if (i + 2 >= stored.size()) return std::string(stored);
        int hi = hex(stored[i + 1]), lo = hex(stored[i + 2]);
        if (hi < 0 || lo < 0) return std::string(stored);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!is_valid_utf8(out)) return std::string(stored);
    return out;
}

std::optional<SaveHostPayload> putty_session_to_profile(const PuttySession& s) {
    if (s.uses_proxy || s.bad_port || !s.host_name) return std::nullopt;
    if (s.protocol && !equals_ascii_nocase(*s.protocol, "ssh")) return std::nullopt;
    if (equals_ascii_nocase(s.name, putty_default_session)) return std::nullopt;
    return split_user_at_host(decode_session_name(s.name), *s.host_name, s.port.value_or(22),
                              s.user_name.value_or(""), ProfileImportFormat::putty);
}

SessionFileResult read_putty_export(std::string_view text) {
    auto lines = trimmed_lines(text);
    auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
    if (first == lines.end() || (*first != "Windows Registry Editor Version 5.00" && *first != "REGEDIT4"))
        return ProfileImportFileReason::unsupported;
    std::vector<PuttySession> sessions;
    std::optional<PuttySession> open;
    for (auto it = first + 1; it != lines.end(); ++it) {
        std::string_view line = *it;
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (open) sessions.push_back(std::move(*open));
            open.reset();
            // Stop collecting once past the cap; the file is refused anyway.
            if (sessions.size() > max_putty_sessions) return ProfileImportFileReason::unsupported;
            if (line.size() < 2 || line.back() != ']') continue;
            std::string_view key = line.substr(1, line.size() - 2);
            if (key.size() <= putty_sessions_key.size() ||
                !equals_ascii_nocase(key.substr(0, putty_sessions_key.size()), putty_sessions_key))
                continue;
            std::string_view name = key.substr(putty_sessions_key.size());
            if (name.find('\\') != std::string_view::npos) continue;
            open.emplace();
            open->name = std::string(name);
            continue;
        }
        if (!open) continue;
        auto kv = key_value(line);
        if (!kv) continue;
        auto& [k, v] = *kv;
        if (k == "\"hostname\"") {
            open->host_name = parse_reg_string(v);
        } else if (k == "\"username\"") {
            open->user_name = parse_reg_string(v);
        } else if (k == "\"protocol\"") {
            open->protocol = parse_reg_string(v);
        } else if (k == "\"portnumber\"") {
            auto port = parse_reg_dword(v);
            if (port && *port >= 1 && *port <= 65535) {
                open->port = static_cast<std::uint16_t>(*port);
                open->bad_port = false;
            } else {
                open->port.reset();
                open->bad_port = true;
            }
        } else if (k == "\"proxymethod\"") {
            auto method = parse_reg_dword(v);
            if (!method || *method != 0) open->uses_proxy = true;
        }
    }
    if (open) sessions.push_back(std::move(*open));
    if (sessions.empty() || sessions.size() > max_putty_sessions) return ProfileImportFileReason::unsupported;
    SessionFileProfiles out;
    out.format = ProfileImportFormat::putty;
    for (const auto& s : sessions) {
        if (auto p = putty_session_to_profile(s)) out.profiles.push_back(std::move(*p));
        else ++out.skipped;
    }
    return out;
}

SessionFileResult read_xshell_session(std::string_view text, const std::string& label) {
    std::uint16_t port = 22;
    std::string user, section;
    std::optional<std::string> host, protocol;
    bool bad_port = false;
    for (std::string_view line : trimmed_lines(text)) {
        if (line.empty()) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = to_lower_unicode(line.substr(1, line.size() - 2));
            continue;
        }
        auto kv = key_value(line);
        if (!kv) continue;
        auto& [k, v] = *kv;
        if (section == "connection" && k == "host") {
            host = std::string(v);
        } else if (section == "connection" && k == "port") {
            std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            bad_port = digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                       !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                       value > 65535;
            if (!bad_port) port = static_cast<std::uint16_t>(value);
        } else if (section == "connection" && k == "protocol") {
            protocol = std::string(v);
        } else if (section == "connection:authentication" && k == "username") {
            user = std::string(v);
        }
    }
    if (bad_port || !protocol || !(equals_ascii_nocase(*protocol, "ssh") || equals_ascii_nocase(*protocol, "ssh2")) ||
        !host)
        return ProfileImportFileReason::unsupported;
    auto profile = split_user_at_host(label, *host, port, user, ProfileImportFormat::xshell);
    if (!profile) return ProfileImportFileReason::unsupported;
    SessionFileProfiles out;
    out.format = ProfileImportFormat::xshell;
    out.profiles.push_back(std::move(*profile));
    return out;
}

SessionFileResult read_cloud_inventory(std::string_view text) {
    json::Value root;
    try {
        root = json::parse_bounded(text);
    } catch (const json::ReadError&) {
        return ProfileImportFileReason::unsupported;
    }
    if (root.is_discarded()) return ProfileImportFileReason::unsupported;
    if (auto reservations = member(root, "Reservations"); reservations && reservations->is_array())
        return read_aws(*reservations);
    if (!root.is_array()) return ProfileImportFileReason::unsupported;
    if (std::any_of(root.begin(), root.end(), has_azure_vm_shape))
        return collect_cloud_vms(root, ProfileImportFormat::cloud_azure, read_azure_vm);
    if (std::any_of(root.begin(), root.end(), has_droplet_shape))
        return collect_cloud_vms(root, ProfileImportFormat::cloud_digital_ocean, read_digitalocean_droplet);
    return ProfileImportFileReason::unsupported;
}

SessionFileResult read_session_file_profiles(const fs::path& path) {
    std::string extension;
    if (auto ext = path.extension().string(); ext.size() > 1 && is_valid_utf8(ext))
        extension = to_lower_unicode(std::string_view(ext).substr(1));
    if (extension == "xts") return ProfileImportFileReason::xshell_archive;
    if (extension == "reg" || extension == "xsh" || extension == "json") {
        auto text = read_session_file_text(path);
        if (!text) return ProfileImportFileReason::unreadable;
        if (extension == "reg") return validated(read_putty_export(*text));
        if (extension == "json") return validated(read_cloud_inventory(*text));
        std::string stem = path.stem().string();
        return validated(read_xshell_session(*text, is_valid_utf8(stem) && !stem.empty() ? stem : "Xshell"));
    }
    // A folder has no text at all: that is "unreadable", not a refused configuration.
    if (std::error_code ec; fs::is_directory(path, ec)) return ProfileImportFileReason::unreadable;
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

ProfileImportFileIssue file_issue_from_path(const fs::path& path, ProfileImportFileReason reason) {
    ProfileImportFileIssue issue;
    issue.file_name = lossy_utf8(path.filename().string());
    issue.reason = reason;
    return issue;
}

} // namespace brackwen::profile_import
