#include "storage/ssh_config.hpp"

#include "core/error.hpp"
#include "core/host_port.hpp"
#include "core/local_file.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "storage/host_store.hpp"
#include "storage/proxy_jump.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace brackwen::storage {

namespace {

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t cp, std::string_view) { out.push_back(cp); });
    return out;
}

bool is_space(char32_t cp) {
    return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
           u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

} // namespace

// ---- wildcard patterns ----------------------------------------------------

std::optional<WildcardPattern> WildcardPattern::compile(std::string_view text) {
    const std::u32string p = to_u32(text);
    WildcardPattern out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        Element e;
        if (p[i] == U'*') {
            // Runs of "*" are one element: fewer restart points, same language.
            if (!out.elements_.empty() && out.elements_.back().kind == Element::Kind::any_run) continue;
            e.kind = Element::Kind::any_run;
        } else if (p[i] == U'?') {
            e.kind = Element::Kind::any_one;
        } else if (p[i] == U'[') {
            std::size_t j = i + 1;
            e.kind = Element::Kind::set;
            if (j < p.size() && p[j] == U'!') {
                e.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < p.size()) {
                if (p[j] == U']' && !first) {
                    closed = true;
                    break;
                }
                char32_t lo = p[j];
                if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
                    e.ranges.emplace_back(lo, p[j + 2]);
                    j += 3;
                } else {
                    e.ranges.emplace_back(lo, lo);
                    ++j;
                }
                first = false;
            }
            if (!closed) return std::nullopt;
            i = j;
        } else {
            e.kind = Element::Kind::literal;
            e.ch = p[i];
        }
        if (e.kind != Element::Kind::any_run) ++out.literal_count_;
        out.elements_.push_back(std::move(e));
    }
    return out;
}

bool WildcardPattern::matches(std::string_view text) const { return match(to_u32(text), false); }
bool WildcardPattern::matches(const std::u32string& text) const { return match(text, false); }

bool WildcardPattern::matches_name(const std::u32string& name) const {
    if (!name.empty() && name[0] == U'.') {
        if (elements_.empty() || elements_[0].kind != Element::Kind::literal || elements_[0].ch != U'.') return false;
    }
    return match(name, true);
}

bool WildcardPattern::match(const std::u32string& t, bool path_name) const {
    // More single-character elements than characters can never match.
    if (literal_count_ > t.size()) return false;
    // Names handed in for path matching are single components: no "/" to guard.
    (void)path_name;
    auto one = [](const Element& e, char32_t c) {
        switch (e.kind) {
        case Element::Kind::literal: return e.ch == c;
        case Element::Kind::any_one: return true;
        case Element::Kind::set: {
            bool in = false;
            for (const auto& [lo, hi] : e.ranges)
                if (c >= lo && c <= hi) {
                    in = true;
                    break;
                }
            return in != e.negated;
        }
        case Element::Kind::any_run: return false;
        }
        return false;
    };
    // The pattern is segments of single-character elements between "*"s.
    // The first is anchored at the start, the last at the end, and each one
    // between is taken at its leftmost place: a later place never leaves
    // more room for the rest. No step is ever revisited, so hostile
    // patterns cost at most text × segment length, never exponential time.
    const auto& el = elements_;
    auto fits = [&](std::size_t from, std::size_t to, std::size_t at) {
        for (std::size_t k = from; k < to; ++k)
            if (!one(el[k], t[at + k - from])) return false;
        return true;
    };
    std::size_t first_end = 0;
    while (first_end < el.size() && el[first_end].kind != Element::Kind::any_run) ++first_end;
    if (first_end == el.size()) return t.size() == el.size() && fits(0, el.size(), 0);
    if (!fits(0, first_end, 0)) return false;
    std::size_t last_begin = el.size();
    while (last_begin > 0 && el[last_begin - 1].kind != Element::Kind::any_run) --last_begin;
    const std::size_t last_len = el.size() - last_begin;
    if (first_end + last_len > t.size()) return false;
    const std::size_t tail_at = t.size() - last_len;
    if (!fits(last_begin, el.size(), tail_at)) return false;

    std::size_t pos = first_end; // text consumed by the first segment
    std::size_t k = first_end;
    while (k < last_begin) {
        if (el[k].kind == Element::Kind::any_run) {
            ++k;
            continue;
        }
        std::size_t seg_end = k;
        while (seg_end < last_begin && el[seg_end].kind != Element::Kind::any_run) ++seg_end;
        const std::size_t len = seg_end - k;
        bool found = false;
        for (; pos + len <= tail_at; ++pos)
            if (fits(k, seg_end, pos)) {
                found = true;
                break;
            }
        if (!found) return false;
        pos += len;
        k = seg_end;
    }
    return pos <= tail_at;
}

std::optional<HostPattern> parse_host_pattern(std::string_view token) {
    HostPattern out;
    std::string_view rest = token;
    if (!rest.empty() && rest[0] == '!') out.negated = true;
    while (!rest.empty() && rest[0] == '!') rest.remove_prefix(1);
    auto compiled = WildcardPattern::compile(to_lower_unicode(rest));
    if (!compiled) return std::nullopt;
    out.pattern = std::move(*compiled);
    if (!out.negated && !has_wildcard(token)) out.explicit_name = std::string(token);
    return out;
}

// ---- tokens -----------------------------------------------------------------

std::vector<std::string> tokenize_config_line(std::string_view value) {
    const std::u32string s = to_u32(value);
    std::vector<std::string> tokens;
    std::string current;
    bool in_token = false;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c == U'\\' && i + 1 < s.size() &&
            (s[i + 1] == U' ' || s[i + 1] == U'\t' || s[i + 1] == U'"' || s[i + 1] == U'#')) {
            append_utf8(current, s[i + 1]);
            in_token = true;
            ++i;
            continue;
        }
        if (c == U'"') {
            quoted = !quoted;
            in_token = true;
            continue;
        }
        if (!quoted && c == U'#') break;
        if (!quoted && is_space(c)) {
            if (in_token && !current.empty()) tokens.push_back(std::move(current));
            current.clear();
            in_token = false;
            continue;
        }
        append_utf8(current, c);
        in_token = true;
    }
    if (!quoted && !current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// ---- reading files ------------------------------------------------------------

namespace {

enum class Keyword { hostname, user, port, identityfile, proxyjump, proxycommand };

struct Directive {
    enum class Kind { host, match, include, setting } kind;
    std::vector<HostPattern> patterns;                   // host
    std::vector<std::vector<Directive>> included;        // include: one entry per file read
    Keyword keyword = Keyword::hostname;                 // setting
    std::string value;                                   // setting
};

struct ParseState {
    std::vector<fs::path> include_chain;
    std::size_t files_read = 0;
    std::size_t bytes_left = ssh_config_max_bytes;
    std::size_t directives_left = ssh_config_max_directives;
    fs::path home;
    std::optional<fs::path> bounding_folder;
};

std::string os_error_text(int err) { return std::system_category().message(err); }

// True when `path` lies inside `folder`, both canonical.
bool lies_under(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::vector<Directive> parse_config_lines(ParseState& st, std::string_view text);

std::vector<Directive> read_config_file(ParseState& st, const fs::path& path, bool top) {
    const std::string shown = path.string();
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        // Under a bounding folder only the picked file itself must exist; a
        // missing include adds nothing, like a wildcard without match.
        if (ec == std::errc::no_such_file_or_directory && !(st.bounding_folder && top)) return {};
        throw Error("Cannot open SSH config " + shown);
    }
    if (st.bounding_folder && !lies_under(canonical, *st.bounding_folder))
        throw Error("SSH config Include points outside the selected folder");
    if (std::find(st.include_chain.begin(), st.include_chain.end(), canonical) != st.include_chain.end())
        throw Error("Circular SSH config Include at " + shown);
    if (st.include_chain.size() >= ssh_config_max_depth)
        throw Error("SSH config Include depth exceeds " + std::to_string(ssh_config_max_depth));
    if (st.files_read >= ssh_config_max_files)
        throw Error("SSH config exceeds " + std::to_string(ssh_config_max_files) + " included files");

    // The canonical path has no links left; a link that appears in between is not followed.
    std::string text;
    auto read = read_capped(canonical, text, {.cap = st.bytes_left});
    switch (read.stop) {
    case ReadStop::done:
    case ReadStop::read_past_cap: break; // refused below
    case ReadStop::open:
        if (read.error == ELOOP) throw Error("SSH config is not a regular file: " + shown);
        throw Error(os_error_text(read.error));
    case ReadStop::look: throw Error(os_error_text(read.error));
    case ReadStop::not_regular: throw Error("SSH config is not a regular file: " + shown);
    case ReadStop::too_large: throw Error("SSH config exceeds the size limit");
    case ReadStop::read: throw Error("Cannot read SSH config " + shown);
    }
    if (!is_valid_utf8(text)) throw Error("Cannot read SSH config " + shown);
    if (text.size() > st.bytes_left) throw Error("SSH config exceeds the size limit");

    ++st.files_read;
    st.bytes_left -= text.size();
    st.include_chain.push_back(canonical);
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto directives = parse_config_lines(st, body);
    st.include_chain.pop_back();
    return directives;
}

// ${NAME} references replaced by the environment; absent when one is
// unterminated, unset or not valid UTF-8.
std::optional<std::string> expand_config_tokens(std::string_view token) {
    std::string out;
    std::size_t i = 0;
    while (i < token.size()) {
        auto open = token.find("${", i);
        if (open == std::string_view::npos) {
            out.append(token.substr(i));
            break;
        }
        out.append(token.substr(i, open - i));
        auto close = token.find('}', open + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string name(token.substr(open + 2, close - open - 2));
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (!value || !is_valid_utf8(value)) return std::nullopt;
        out += value;
        i = close + 1;
    }
    return out;
}

std::string expand_tilde(std::string_view text, const fs::path& home) {
    if (!text.starts_with("~/") && !text.starts_with("~\\")) return std::string(text);
    // "~//x" is under home too; joining an absolute rest would replace home.
    auto rest = text.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return (home / std::string(rest)).string();
}

[[noreturn]] void outside_folder() { throw Error("SSH config Include points outside the selected folder"); }

fs::path resolve_include_path(const ParseState& st, const std::string& expanded) {
    fs::path p(expanded);
    if (!st.bounding_folder) return p.is_absolute() ? p : st.home / ".ssh" / p;
    const fs::path& folder = *st.bounding_folder;
    fs::path rest;
    if (p.is_absolute()) {
        if (!lies_under(p, folder)) outside_folder();
        auto it = p.begin();
        for (auto f = folder.begin(); f != folder.end(); ++f)
            if (!f->empty()) ++it;
        for (; it != p.end(); ++it) rest /= *it;
    } else {
        rest = p;
    }
    for (const auto& part : rest) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.has_root_name() || part.has_root_directory()) outside_folder();
    }
    return folder / rest;
}

// Paths matching a glob, walked one component at a time with an explicit
// stack (no recursion; a folder loop can only be entered as deep as the
// pattern has components), in sorted order, at most `limit` of them.
std::vector<fs::path> walk_glob(const std::string& pattern_text, std::size_t limit) {
    fs::path pattern(pattern_text);
    std::vector<std::string> parts;
    fs::path base = pattern.root_path();
    for (const auto& part : pattern.relative_path()) {
        if (part.empty()) continue;
        parts.push_back(part.string());
    }
    if (!pattern.is_absolute()) base = fs::path(".");
    std::vector<std::optional<WildcardPattern>> compiled;
    for (const auto& part : parts) {
        if (has_wildcard(part)) {
            auto c = WildcardPattern::compile(part);
            if (!c) throw Error("Invalid SSH config Include glob");
            compiled.push_back(std::move(c));
        } else {
            compiled.emplace_back();
        }
    }

    std::vector<fs::path> matches;
    struct Step {
        fs::path path;
        std::size_t depth;
    };
    std::vector<Step> stack{{base, 0}};
    while (!stack.empty() && matches.size() < limit) {
        Step step = std::move(stack.back());
        stack.pop_back();
        if (step.depth == parts.size()) {
            matches.push_back(step.path);
            continue;
        }
        const bool last = step.depth + 1 == parts.size();
        if (!compiled[step.depth]) {
            fs::path next = step.path / parts[step.depth];
            std::error_code ec;
            auto st = last ? fs::symlink_status(next, ec) : fs::status(next, ec);
            if (!ec && (last || fs::is_directory(st))) stack.push_back({next, step.depth + 1});
            continue;
        }
        std::error_code ec;
        if (!fs::is_directory(step.path, ec)) continue;
        std::vector<fs::path> found;
        fs::directory_iterator it(step.path, ec), end;
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
            throw Error(ec.message());
        }
        for (; it != end; it.increment(ec)) {
            if (ec) throw Error(ec.message());
            fs::path name = it->path().filename();
            if (!compiled[step.depth]->matches_name(to_u32(name.string()))) continue;
            if (!last) {
                std::error_code dec;
                if (!fs::is_directory(it->path(), dec)) continue;
            }
            found.push_back(it->path());
        }
        if (ec) throw Error(ec.message());
        // Pushed in reverse so the smallest name is walked first.
        std::sort(found.begin(), found.end(), std::greater<>());
        for (auto& f : found) stack.push_back({std::move(f), step.depth + 1});
    }
    return matches;
}

void add_include(ParseState& st, Directive& d, const std::string& token) {
    auto expanded = expand_config_tokens(token);
    if (!expanded) return;
    std::string with_home = expand_tilde(*expanded, st.home);
    fs::path resolved = resolve_include_path(st, with_home);
    if (has_wildcard(*expanded)) {
        std::string pattern = resolved.string();
        for (auto at = pattern.find("**"); at != std::string::npos; at = pattern.find("**"))
            pattern.replace(at, 2, "*");
        auto matches = walk_glob(pattern, ssh_config_max_glob_matches);
        // Component by component, as std::filesystem::path compares.
        std::sort(matches.begin(), matches.end());
        for (const auto& m : matches) d.included.push_back(read_config_file(st, m, false));
        return;
    }
    d.included.push_back(read_config_file(st, resolved, false));
}

std::optional<Keyword> setting_keyword(std::string_view k) {
    if (k == "hostname") return Keyword::hostname;
    if (k == "user") return Keyword::user;
    if (k == "port") return Keyword::port;
    if (k == "identityfile") return Keyword::identityfile;
    if (k == "proxyjump") return Keyword::proxyjump;
    if (k == "proxycommand") return Keyword::proxycommand;
    return std::nullopt;
}

std::vector<Directive> parse_config_lines(ParseState& st, std::string_view text) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.empty() || line[0] == '#') continue;
        if (st.directives_left == 0)
            throw Error("SSH config exceeds " + std::to_string(ssh_config_max_directives) + " directives");
        --st.directives_left;

        std::size_t key_end = 0;
        while (key_end < line.size()) {
            auto step = decode_utf8(line, key_end);
            if (step.code_point == '=' || (step.code_point >= 0 && is_space(static_cast<char32_t>(step.code_point))))
                break;
            key_end += step.length;
        }
        std::string keyword = to_lower_unicode(line.substr(0, key_end));
        std::string_view value = trim_unicode(line.substr(key_end));
        if (value.starts_with('=')) value.remove_prefix(1);
        auto tokens = tokenize_config_line(value);

        if (keyword == "host") {
            Directive d{Directive::Kind::host, {}, {}, {}, {}};
            for (const auto& t : tokens)
                if (auto p = parse_host_pattern(t)) d.patterns.push_back(std::move(*p));
            out.push_back(std::move(d));
        } else if (keyword == "match") {
            out.push_back(Directive{Directive::Kind::match, {}, {}, {}, {}});
        } else if (keyword == "include") {
            for (const auto& t : tokens) {
                Directive d{Directive::Kind::include, {}, {}, {}, {}};
                add_include(st, d, t);
                out.push_back(std::move(d));
            }
        } else if (auto k = setting_keyword(keyword)) {
            if (tokens.empty()) continue;
            std::string joined;
            for (const auto& t : tokens) {
                if (!joined.empty()) joined += ' ';
                joined += t;
            }
            out.push_back(Directive{Directive::Kind::setting, {}, {}, *k, std::move(joined)});
        }
    }
    return out;
}

// ---- host records ---------------------------------------------------------------

struct HostSettings {
    std::optional<std::string> hostname, user, port, identity_file;
    std::optional<std::pair<Keyword, std::string>> proxy;
    bool seen = false;
};

struct Alias {
    std::string name;  // as first written
    std::u32string lower;
};

void collect_explicit_hosts(const std::vector<Directive>& top, std::vector<Alias>& aliases) {
    // An explicit stack over the tree keeps deep include chains off the call stack.
    struct Frame {
        const std::vector<Directive>* list;
        std::size_t at;
    };
    std::vector<Frame> stack{{&top, 0}};
    std::unordered_set<std::u32string> known;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.at == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const Directive& d = (*f.list)[f.at++];
        if (d.kind == Directive::Kind::include) {
            for (auto it = d.included.rbegin(); it != d.included.rend(); ++it) stack.push_back({&*it, 0});
            continue;
        }
        if (d.kind != Directive::Kind::host) continue;
        for (const auto& p : d.patterns) {
            if (!p.explicit_name) continue;
            std::u32string lower = to_u32(to_lower_unicode(*p.explicit_name));
            if (known.contains(lower)) continue;
            if (known.size() == ssh_config_max_aliases)
                throw Error("SSH config exceeds " + std::to_string(ssh_config_max_aliases) + " explicit hosts");
            known.insert(lower);
            aliases.push_back({*p.explicit_name, std::move(lower)});
        }
    }
}

void apply_host_block(const std::vector<Directive>& top, const Alias& alias, HostSettings& s) {
    struct Frame {
        const std::vector<Directive>* list;
        std::size_t at;
        bool active;
    };
    std::vector<Frame> stack{{&top, 0, true}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.at == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const Directive& d = (*f.list)[f.at++];
        switch (d.kind) {
        case Directive::Kind::host: {
            bool any = false, refused = false;
            for (const auto& p : d.patterns) {
                if (!p.pattern.matches(alias.lower)) continue;
                if (p.negated) refused = true;
                else any = true;
            }
            f.active = any && !refused;
            if (f.active)
                for (const auto& p : d.patterns)
                    if (p.explicit_name && equals_ascii_nocase(*p.explicit_name, alias.name)) s.seen = true;
            break;
        }
        case Directive::Kind::match: f.active = false; break;
        case Directive::Kind::include:
            if (f.active)
                for (auto it = d.included.rbegin(); it != d.included.rend(); ++it) stack.push_back({&*it, 0, true});
            break;
        case Directive::Kind::setting: {
            if (!f.active) break;
            auto fill = [&](std::optional<std::string>& field) {
                if (!field) field = d.value;
            };
            switch (d.keyword) {
            case Keyword::hostname: fill(s.hostname); break;
            case Keyword::user: fill(s.user); break;
            case Keyword::port: fill(s.port); break;
            case Keyword::identityfile: fill(s.identity_file); break;
            case Keyword::proxyjump:
            case Keyword::proxycommand:
                if (!s.proxy) s.proxy = std::make_pair(d.keyword, d.value);
                break;
            }
            break;
        }
        }
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

ImportedSshHosts parse_ssh_config_hosts(const fs::path& config, const fs::path& home, const std::string& default_user,
                                        const std::optional<fs::path>& bounding_folder) {
    ParseState st;
    st.home = home;
    st.bounding_folder = bounding_folder;
    const auto top = read_config_file(st, config, true);

    std::vector<Alias> aliases;
    collect_explicit_hosts(top, aliases);

    ImportedSshHosts result;
    for (const auto& alias : aliases) {
        HostSettings s;
        apply_host_block(top, alias, s);
        if (!s.seen) continue;
        std::optional<std::string> proxy_jump;
        if (s.proxy) {
            if (s.proxy->first == Keyword::proxycommand) {
                if (!equals_ascii_nocase(s.proxy->second, "none")) continue;
            } else {
                try {
                    proxy_jump = normalize_proxy_jump(s.proxy->second);
                } catch (const Error&) {
                    continue;
                }
            }
        }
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
        h.host = replace_all(s.hostname.value_or(alias.name), "%h", alias.name);
        h.port = port;
        h.username = s.user.value_or(default_user);
        if (!bounding_folder && s.identity_file && !equals_ascii_nocase(*s.identity_file, "none")) {
            if (auto expanded = expand_config_tokens(*s.identity_file)) h.private_key_path = expand_tilde(*expanded, home);
        }
        h.auth_type = h.private_key_path ? AuthType::key : AuthType::agent;
        h.ftps_implicit = false;
        h.proxy_jump = proxy_jump;
        h.color_tag = std::string(ssh_config_color);
        result.hosts.push_back(std::move(h));
    }
    result.omitted = aliases.size() - result.hosts.size();
    return result;
}

std::vector<SaveHostPayload> read_user_ssh_config(const std::optional<fs::path>& home) {
    if (!home) return {};
    return parse_ssh_config_hosts(*home / ".ssh" / "config", *home, default_username(), std::nullopt).hosts;
}

std::vector<SaveHostPayload> read_user_ssh_config() { return read_user_ssh_config(paths::home_dir()); }

ImportedSshHosts read_selected_ssh_config(const fs::path& path) {
    if (path.empty() || !path.has_parent_path() || path.parent_path() == path)
        throw Error("Missing SSH config directory");
    fs::path parent = path.parent_path();
    std::error_code ec;
    fs::path folder = fs::canonical(parent, ec);
    if (ec) throw Error(ec.message());
    fs::path home = paths::home_dir().value_or(folder);
    return parse_ssh_config_hosts(path, home, default_username(), folder);
}

} // namespace brackwen::storage
