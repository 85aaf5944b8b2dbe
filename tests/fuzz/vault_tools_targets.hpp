#pragma once

// Fuzz target bodies of the vault tools: the OpenSSH config reader, its host
// patterns, and the backup envelope and payload readers. Same rules as
// fuzz_targets.hpp: any bytes in, no crash, and the readers keep their word.

#include "core/error.hpp"
#include "storage/host_records.hpp"
#include "core/text.hpp"
#include "storage/proxy_jump.hpp"
#include "storage/ssh_config.hpp"
#include "storage/ssh_config_parse.hpp"
#include "vault_tools/backup.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::fuzz {

inline void require_vault(bool ok) {
    if (!ok) std::abort();
}

inline bool message_is(const Error& e, std::initializer_list<std::string_view> texts) {
    return std::find(texts.begin(), texts.end(), e.message()) != texts.end();
}

// ---- host patterns ----------------------------------------------------------

// A plain dynamic-programming matcher over the same wildcard language, written
// apart from the real one so that the two check each other.
struct ReferencePattern {
    struct Item {
        int kind; // 0 literal, 1 "?", 2 "*", 3 set
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    std::vector<Item> items;

    static std::u32string code_points(std::string_view text) {
        std::u32string out;
        for_each_code_point(text, [&](char32_t c, std::string_view) { out.push_back(c); });
        return out;
    }

    static std::optional<ReferencePattern> compile(std::string_view text) {
        const std::u32string p = code_points(text);
        ReferencePattern out;
        std::size_t i = 0;
        while (i < p.size()) {
            Item it{};
            if (p[i] == U'*') {
                it.kind = 2;
                ++i;
            } else if (p[i] == U'?') {
                it.kind = 1;
                ++i;
            } else if (p[i] == U'[') {
                it.kind = 3;
                std::size_t j = i + 1;
                if (j < p.size() && p[j] == U'!') {
                    it.negated = true;
                    ++j;
                }
                const std::size_t body = j;
                while (j < p.size() && !(p[j] == U']' && j > body)) ++j;
                if (j >= p.size()) return std::nullopt;
                for (std::size_t k = body; k < j;) {
                    if (k + 2 < j && p[k + 1] == U'-') {
                        it.ranges.emplace_back(p[k], p[k + 2]);
                        k += 3;
                    } else {
                        it.ranges.emplace_back(p[k], p[k]);
                        ++k;
                    }
                }
                i = j + 1;
            } else {
                it.kind = 0;
                it.ch = p[i];
                ++i;
            }
            out.items.push_back(std::move(it));
        }
        return out;
    }

    bool one(const Item& it, char32_t c) const {
        if (it.kind == 0) return it.ch == c;
        if (it.kind == 1) return true;
        bool in = false;
        for (const auto& [lo, hi] : it.ranges) in = in || (c >= lo && c <= hi);
        return in != it.negated;
    }

    bool matches(const std::u32string& t) const {
        // next[j]: items from k on match t from j on.
        std::vector<char> next(t.size() + 1, 0), cur(t.size() + 1, 0);
        next[t.size()] = 1;
        for (std::size_t k = items.size(); k-- > 0;) {
            const Item& it = items[k];
            for (std::size_t j = t.size() + 1; j-- > 0;) {
                if (it.kind == 2) cur[j] = next[j] || (j < t.size() && cur[j + 1]);
                else cur[j] = j < t.size() && one(it, t[j]) && next[j + 1];
            }
            std::swap(next, cur);
        }
        return next[0] != 0;
    }
};

// First line: a Host token; the rest: the text matched against it.
inline void host_pattern(std::string_view bytes) {
    // The reader never hands over more than its text budget.
    if (bytes.size() > storage::ssh_config_max_bytes) return;
    const auto nl = bytes.find('\n');
    const std::string_view token = bytes.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);

    std::string_view rest = token;
    while (!rest.empty() && rest[0] == '!') rest.remove_prefix(1);
    const std::string lowered = to_lower_unicode(rest);
    auto parsed = storage::parse_host_pattern(token);
    auto reference = ReferencePattern::compile(lowered);
    require_vault(parsed.has_value() == reference.has_value());
    if (!parsed) return;
    require_vault(parsed->negated == token.starts_with('!'));
    const bool plain = !token.starts_with('!') && token.find_first_of("*?[") == std::string_view::npos;
    require_vault(parsed->explicit_name.has_value() == plain);
    if (plain) require_vault(*parsed->explicit_name == token);

    const std::u32string t = ReferencePattern::code_points(text);
    const bool expected = reference->matches(t);
    require_vault(parsed->pattern.matches(text) == expected);
    require_vault(parsed->pattern.matches(t) == expected);
    // As a file name, a leading "." needs a literal "." in the pattern.
    const bool dot_ok =
        t.empty() || t[0] != U'.' || (!reference->items.empty() && reference->items[0].kind == 0 && reference->items[0].ch == U'.');
    require_vault(parsed->pattern.matches_name(t) == (dot_ok && expected));
}

// ---- OpenSSH config files -------------------------------------------------------

// The files a config input spreads over: chunks split at a "----" line, in
// this order of names, so that Include lines of the seeds find each other.
inline constexpr std::array<std::string_view, 8> ssh_config_file_names = {
    "config", "a.conf", "b.conf", "sub/c.conf", "sub/d.conf", ".e.conf", "f", "sub/deep/g.conf",
};

inline std::vector<std::string_view> split_config_chunks(std::string_view bytes) {
    constexpr std::string_view separator = "\n----\n";
    std::vector<std::string_view> chunks;
    while (chunks.size() + 1 < ssh_config_file_names.size()) {
        auto at = bytes.find(separator);
        if (at == std::string_view::npos) break;
        chunks.push_back(bytes.substr(0, at));
        bytes.remove_prefix(at + separator.size());
    }
    chunks.push_back(bytes);
    return chunks;
}

// A folder of the target's own, removed when the process ends: every file
// the reader may open lies inside it, never under the real home folder.
class ConfigSandbox {
public:
    ConfigSandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brackwen-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = std::filesystem::canonical(tmpl);
    }
    ~ConfigSandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ConfigSandbox(const ConfigSandbox&) = delete;
    ConfigSandbox& operator=(const ConfigSandbox&) = delete;

    std::filesystem::path picked() const { return root_ / "picked"; }
    std::filesystem::path home() const { return root_ / "home"; }

    // The same files in the picked folder and in the home folder's .ssh.
    void lay_out(const std::vector<std::string_view>& chunks) const {
        for (const auto& folder : {picked(), home() / ".ssh"}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const auto file = folder / std::string(ssh_config_file_names[i]);
                std::filesystem::create_directories(file.parent_path());
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(chunks[i].data(), static_cast<std::streamsize>(chunks[i].size()));
                if (!out) std::abort();
            }
        }
    }

private:
    std::filesystem::path root_;
};

inline const ConfigSandbox& config_sandbox() {
    static const ConfigSandbox sandbox;
    return sandbox;
}

// Without a bounding folder an Include may name any path. Such a run is
// made only when no Include line can leave the home folder's .ssh: no
// separator, no "..", no environment reference, no "~\".
inline bool includes_stay_home(const std::vector<std::string_view>& chunks) {
    for (auto chunk : chunks) {
        std::size_t start = 0;
        while (start <= chunk.size()) {
            auto nl = chunk.find('\n', start);
            std::string_view line = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            start = nl == std::string_view::npos ? chunk.size() + 1 : nl + 1;
            if (ascii_lower(line).find("include") == std::string::npos) continue;
            if (line.find_first_of("/\\$") != std::string_view::npos || line.find("..") != std::string_view::npos)
                return false;
        }
    }
    return true;
}

inline void check_imported(const storage::ImportedSshHosts& r, bool bounded) {
    require_vault(r.hosts.size() + r.omitted <= storage::ssh_config_max_aliases);
    for (const auto& h : r.hosts) {
        require_vault(!h.label.empty() && is_valid_utf8(h.label));
        require_vault(h.label[0] != '!' && h.label.find_first_of("*?[") == std::string::npos);
        require_vault(h.group == storage::ssh_config_group && h.color_tag == storage::ssh_config_color);
        require_vault(h.protocol == HostProtocol::ssh && h.port != 0 && !h.id && !h.folder_id);
        require_vault((h.auth_type == AuthType::key) == h.private_key_path.has_value());
        require_vault(h.auth_type == AuthType::key || h.auth_type == AuthType::agent);
        if (bounded) require_vault(!h.private_key_path);
        if (h.proxy_jump) require_vault(storage::normalize_proxy_jump(h.proxy_jump) == h.proxy_jump);
    }
}

inline bool same_hosts(const storage::ImportedSshHosts& a, const storage::ImportedSshHosts& b) {
    if (a.omitted != b.omitted || a.hosts.size() != b.hosts.size()) return false;
    for (std::size_t i = 0; i < a.hosts.size(); ++i) {
        const auto &x = a.hosts[i], &y = b.hosts[i];
        if (x.label != y.label || x.host != y.host || x.port != y.port || x.username != y.username ||
            x.proxy_jump != y.proxy_jump)
            return false;
    }
    return true;
}

inline void ssh_config(std::string_view bytes) {
    const auto chunks = split_config_chunks(bytes);
    const auto& box = config_sandbox();
    box.lay_out(chunks);

    // A picked file: everything read must stay in its folder.
    std::optional<storage::ImportedSshHosts> picked;
    try {
        picked = storage::parse_ssh_config_hosts(box.picked() / "config", box.home(), "fuzz", box.picked());
        check_imported(*picked, true);
    } catch (const Error&) {
    }

    // The user's own configuration: the same files under home/.ssh.
    if (!includes_stay_home(chunks)) return;
    std::optional<storage::ImportedSshHosts> own;
    try {
        own = storage::parse_ssh_config_hosts(box.home() / ".ssh" / "config", box.home(), "fuzz", std::nullopt);
        check_imported(*own, false);
    } catch (const Error&) {
    }
    // Includes that stay inside find the same files either way.
    require_vault(picked.has_value() == own.has_value());
    if (picked) require_vault(same_hosts(*picked, *own));
}

// ---- encrypted backups ------------------------------------------------------------

inline constexpr std::string_view backup_fuzz_passphrase = "fuzz passphrase";

// The whole input as hex text, then as a backup file.
inline void backup_envelope(std::string_view bytes) {
    try {
        auto decoded = vault_tools::decode_hex(bytes);
        require_vault(decoded.size() * 2 == bytes.size());
        require_vault(hex_lower(decoded) == ascii_lower(bytes));
    } catch (const Error& e) {
        require_vault(message_is(e, {"Invalid hex payload", "Invalid hex characters", "Invalid hex digit"}));
        require_vault((e.message() == "Invalid hex payload") == (bytes.size() % 2 != 0));
    }

    std::optional<vault_tools::BackupEnvelope> env;
    try {
        env = vault_tools::read_backup_envelope(bytes);
    } catch (const Error& e) {
        require_vault(message_is(e, {"Invalid backup file format", "Unsupported backup format or version",
                                     "Unsupported backup KDF iteration count", "Invalid hex payload",
                                     "Invalid hex characters", "Invalid hex digit", "Invalid backup nonce length"}));
        return;
    }
    require_vault(env->nonce.size() == 12);
    require_vault(env->iterations >= vault_tools::backup_min_iterations &&
                  env->iterations <= vault_tools::backup_max_iterations);
    // Written back in the pretty form, it reads the same.
    auto again = vault_tools::read_backup_envelope(vault_tools::write_backup_envelope(*env));
    require_vault(again.iterations == env->iterations && again.salt == env->salt && again.nonce == env->nonce &&
                  again.sealed == env->sealed);
    // The key derivation costs one digest per iteration: only the cheapest
    // files go on to be decrypted.
    if (env->iterations != vault_tools::backup_min_iterations) return;
    try {
        auto payload = vault_tools::decrypt_backup(bytes, backup_fuzz_passphrase);
        (void)write_json(payload);
    } catch (const Error& e) {
        require_vault(message_is(e, {"Wrong master passphrase or corrupted backup file",
                                     "Corrupted decrypted backup payload"}));
    }
}

// The input as a decrypted payload.
inline void backup_payload(std::string_view bytes) {
    std::optional<vault_tools::BackupPayload> payload;
    try {
        payload = vault_tools::read_backup_payload(bytes);
    } catch (const Error& e) {
        require_vault(e.message() == "Corrupted decrypted backup payload");
        return;
    }
    // What a payload writes reads back to the same payload.
    const std::string text = write_json(*payload);
    auto again = vault_tools::read_backup_payload(text);
    require_vault(write_json(again) == text);
}

} // namespace brackwen::fuzz
