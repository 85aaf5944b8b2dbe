/*
 * Turns an OpenSSH client configuration into host payloads for import. The config tree, Include
 * files already read in, is walked once to collect each explicit Host name, deduplicated by
 * lowercased code points, and then once per alias to gather the first HostName, User, Port,
 * IdentityFile and ProxyJump or ProxyCommand that apply to it. Aliases whose proxy or port cannot
 * be carried over, or whose own Host line never applies, are dropped and counted as omitted.
 * read_selected_ssh_config bounds the read to the chosen file's folder, and identity files are
 * then left out.
 */
#include "storage/ssh_config.hpp"

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "storage/host_store.hpp"
#include "storage/proxy_jump.hpp"
#include "storage/ssh_config_parse.hpp"

#include <unordered_set>

namespace fs = std::filesystem;

namespace brackwen::storage {

namespace {

// One alias's settings; each field keeps the first value met, and seen records that an active Host
// line named the alias itself.
struct HostSettings {
    std::optional<std::string> hostname, user, port, identity_file;
    std::optional<std::pair<SshConfigKeyword, std::string>> proxy;
    bool seen = false;
};

struct Alias {
    std::string name;  // as first written
    // The lowercased name as code points, used both for deduplication and for pattern matching.
    std::u32string lower;
};

// Visits the directives in file order, each Include's files in its place.
// `visit(directive, active)` may change `active`, the flag of the file being
// walked (set at its start); an Include is entered when `visit` answers true.
// An explicit stack keeps deep include chains off the call stack.
template <class Visit>
void walk_directives(const std::vector<SshConfigDirective>& top, Visit visit) {
    struct Frame {
        const std::vector<SshConfigDirective>* list;
        std::size_t at;
        bool active;
    };
    // f is a reference into stack, so it is not used after a push; the next pass reads back()
    // again.
    std::vector<Frame> stack{{&top, 0, true}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.at == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const SshConfigDirective& d = (*f.list)[f.at++];
        if (!visit(d, f.active) || d.kind != SshConfigDirective::Kind::include) continue;
        // Pushed in reverse so the first included file is popped and walked first; each starts
        // active.
        for (auto it = d.included.rbegin(); it != d.included.rend(); ++it) stack.push_back({&*it, 0, true});
    }
}

void collect_explicit_hosts(const std::vector<SshConfigDirective>& top, std::vector<Alias>& aliases) {
    std::unordered_set<std::u32string> known;
    walk_directives(top, [&](const SshConfigDirective& d, bool&) {
        // The collection walk enters every Include, whatever Host block it sits in.
        if (d.kind != SshConfigDirective::Kind::host) return true;
        for (const auto& p : d.patterns) {
            if (!p.explicit_name) continue;
            std::u32string lower = to_code_points(to_lower_unicode(*p.explicit_name));
            if (known.contains(lower)) continue;
            // Counted only for a new name, so repeats of a known name never reach the limit.
            if (known.size() == ssh_config_max_aliases)
                throw Error("SSH config exceeds " + std::to_string(ssh_config_max_aliases) + " explicit hosts");
            known.insert(lower);
            aliases.push_back({*p.explicit_name, std::move(lower)});
        }
        return true;
    });
}

void apply_host_block(const std::vector<SshConfigDirective>& top, const Alias& alias, HostSettings& s) {
    walk_directives(top, [&](const SshConfigDirective& d, bool& active) {
        switch (d.kind) {
        case SshConfigDirective::Kind::host: {
            bool any = false, refused = false;
            for (const auto& p : d.patterns) {
                if (!p.pattern.matches(alias.lower)) continue;
                // A negated match refuses the whole line: under "Host * !bastion", bastion gets
                // none of the block's settings though * matches.
                if (p.negated) refused = true;
                else any = true;
            }
            active = any && !refused;
            if (active)
                for (const auto& p : d.patterns)
                    if (p.explicit_name && equals_ascii_nocase(*p.explicit_name, alias.name)) s.seen = true;
            return false;
        }
        // Match conditions are not evaluated; settings after a Match line are ignored until the
        // next Host line.
        case SshConfigDirective::Kind::match: active = false; return false;
        // An Include is entered only inside an active block.
        case SshConfigDirective::Kind::include: return active;
        case SshConfigDirective::Kind::setting: {
            if (!active) return false;
            auto fill = [&](std::optional<std::string>& field) {
                // Only the first value is kept, so "User other" under a later "Host *" does not
                // replace a User from a specific block above it.
                if (!field) field = d.value;
            };
            switch (d.keyword) {
            case SshConfigKeyword::hostname: fill(s.hostname); break;
            case SshConfigKeyword::user: fill(s.user); break;
            case SshConfigKeyword::port: fill(s.port); break;
            case SshConfigKeyword::identityfile: fill(s.identity_file); break;
            case SshConfigKeyword::proxyjump:
            case SshConfigKeyword::proxycommand:
                // ProxyJump and ProxyCommand share one slot, so whichever applies first decides.
                if (!s.proxy) s.proxy = std::make_pair(d.keyword, d.value);
                break;
            }
            return false;
        }
        }
        return false;
    });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes past the inserted text, so a replacement holding "%h" is not rescanned;
    // "%h.lan" with alias "db" gives "db.lan".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

ImportedSshHosts parse_ssh_config_hosts(const fs::path& config, const fs::path& home, const std::string& default_user,
                                        const std::optional<fs::path>& bounding_folder) {
    SshConfigFiles files(home, bounding_folder);
    const auto top = read_ssh_config_tree(files, config);

    std::vector<Alias> aliases;
    collect_explicit_hosts(top, aliases);

    ImportedSshHosts result;
    for (const auto& alias : aliases) {
        HostSettings s;
        apply_host_block(top, alias, s);
        // Unseen aliases are skipped and counted in omitted.
        if (!s.seen) continue;
        std::optional<std::string> proxy_jump;
        if (s.proxy) {
            if (s.proxy->first == SshConfigKeyword::proxycommand) {
                // A ProxyCommand other than "none" cannot be represented, so the alias is omitted;
                // "none" imports it with no jump.
                if (!equals_ascii_nocase(s.proxy->second, "none")) continue;
            } else {
                // A malformed ProxyJump or a ninth hop omits just this alias instead of failing
                // the whole import.
                try {
                    proxy_jump = normalize_proxy_jump(s.proxy->second);
                } catch (const Error&) {
                    continue;
                }
            }
        }
        // Port 22 without a Port line; a Port value parse_port rejects omits the alias.
        std::uint16_t port = 22;
        if (s.port) {
            auto parsed = parse_port(*s.port);
            if (!parsed) continue;
            port = *parsed;
        }
        SaveHostPayload h;
        h.label = alias.name;
        h.group = std::string(ssh_config_group);
        h.protocol = HostProtocol::ssh;
        // Without HostName the alias itself is the address.
        h.host = replace_all(s.hostname.value_or(alias.name), "%h", alias.name);
        h.port = port;
        h.username = s.user.value_or(default_user);
        // Only the user's own config, with no bounding folder, brings an identity file; when
        // expand_config_tokens refuses the path the host falls back to agent auth.
        if (!bounding_folder && s.identity_file && !equals_ascii_nocase(*s.identity_file, "none")) {
            if (auto expanded = expand_config_tokens(*s.identity_file)) h.private_key_path = expand_tilde(*expanded, home);
        }
        h.auth_type = h.private_key_path ? AuthType::key : AuthType::agent;
        h.ftps_implicit = false;
        h.proxy_jump = proxy_jump;
        h.color_tag = std::string(ssh_config_color);
        result.hosts.push_back(std::move(h));
    }
    // Explicit aliases minus imported hosts: every skip above lands in this count.
    result.omitted = aliases.size() - result.hosts.size();
    return result;
}

std::vector<SaveHostPayload> read_user_ssh_config(const std::optional<fs::path>& home) {
    // Without a home directory there is nothing to import.
    if (!home) return {};
    return parse_ssh_config_hosts(*home / ".ssh" / "config", *home, default_username(), std::nullopt).hosts;
}

std::vector<SaveHostPayload> read_user_ssh_config() { return read_user_ssh_config(paths::home_dir()); }

ImportedSshHosts read_selected_ssh_config(const fs::path& path) {
    // A bare "config" has no parent path and "/" is its own parent; both are refused.
    if (path.empty() || !path.has_parent_path() || path.parent_path() == path)
        throw Error("Missing SSH config directory");
    fs::path parent = path.parent_path();
    std::error_code ec;
    // canonical resolves links and fails when the folder does not exist; the result is the folder
    // reads are bounded to.
    fs::path folder = fs::canonical(parent, ec);
    if (ec) throw Error(ec.message());
    // Without a home directory the config's own folder is passed as home.
    fs::path home = paths::home_dir().value_or(folder);
    return parse_ssh_config_hosts(path, home, default_username(), folder);
}

} // namespace brackwen::storage
