/*
 * Turns configuration text into directives, following each Include where it appears.
 * read_ssh_config_tree() starts a ConfigReading that carries the SshConfigFiles and a directive
 * budget shared by every file. read_config_file() enters a file, parses its lines and leaves it.
 * parse_config_lines() calls back into read_config_file() for every file an Include names, so
 * included directives nest inside their Include directive in reading order. Host lines keep
 * compiled patterns, Match lines stay only as markers, and of the other keywords only six become
 * settings.
 */
#include "storage/ssh_config_parse.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <unicode/uchar.h>

namespace fs = std::filesystem;

namespace brackwen::storage {

namespace {

// ASCII whitespace plus every code point ICU gives the White_Space property, so a no-break space
// also separates keyword and tokens.
bool is_space(char32_t cp) {
    return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
           u_isUWhiteSpace(static_cast<UChar32>(cp));
}

} // namespace

std::optional<HostPattern> parse_host_pattern(std::string_view token) {
    HostPattern out;
    std::string_view rest = token;
    // Any run of leading "!" negates once: "!!a" is the negated pattern "a". The pattern is
    // lowercased before compiling, while explicit_name keeps the token's original spelling and is
    // set only for a non-negated token without wildcards.
    if (!rest.empty() && rest[0] == '!') out.negated = true;
    while (!rest.empty() && rest[0] == '!') rest.remove_prefix(1);
    auto compiled = WildcardPattern::compile(to_lower_unicode(rest));
    if (!compiled) return std::nullopt;
    out.pattern = std::move(*compiled);
    if (!out.negated && !has_wildcard(token)) out.explicit_name = std::string(token);
    return out;
}

std::vector<std::string> tokenize_config_line(std::string_view value) {
    const std::u32string s = to_code_points(value);
    std::vector<std::string> tokens;
    std::string current;
    bool in_token = false;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A backslash escapes only a space, tab, quote or "#"; any other backslash is kept as
        // written. Quotes toggle and are dropped, so a"b c"d gives the single token "ab cd". An
        // empty quoted string yields no token, and if a quote is still open at the end, the text
        // after it is not emitted.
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

namespace {

// One configuration being read: its files, and the directives it may still hold.
struct ConfigReading {
    SshConfigFiles& files;
    std::size_t directives_left = ssh_config_max_directives;
};

std::vector<SshConfigDirective> parse_config_lines(ConfigReading& st, std::string_view text);

std::vector<SshConfigDirective> read_config_file(ConfigReading& st, const fs::path& path, bool top) {
    // A missing Include yields no text and no leave() is due. When parsing throws, leave() is
    // skipped and the error propagates out of read_ssh_config_tree().
    auto text = st.files.enter(path, top);
    if (!text) return {};
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto directives = parse_config_lines(st, body);
    st.files.leave();
    return directives;
}

// Gets the already lowercased keyword; a keyword not listed here yields nothing, and its line is
// dropped.
std::optional<SshConfigKeyword> setting_keyword(std::string_view k) {
    if (k == "hostname") return SshConfigKeyword::hostname;
    if (k == "user") return SshConfigKeyword::user;
    if (k == "port") return SshConfigKeyword::port;
    if (k == "identityfile") return SshConfigKeyword::identityfile;
    if (k == "proxyjump") return SshConfigKeyword::proxyjump;
    if (k == "proxycommand") return SshConfigKeyword::proxycommand;
    return std::nullopt;
}

std::vector<SshConfigDirective> parse_config_lines(ConfigReading& st, std::string_view text) {
    std::vector<SshConfigDirective> out;
    std::size_t start = 0;
    // The loop runs until start passes size(), so a last line without a newline is still read; a
    // trailing "\r" is removed for CRLF files.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode(line);
        if (line.empty() || line[0] == '#') continue;
        // Every non-empty, non-comment line counts against the budget shared by all files, unknown
        // keywords included.
        if (st.directives_left == 0)
            throw Error("SSH config exceeds " + std::to_string(ssh_config_max_directives) + " directives");
        --st.directives_left;

        // The keyword ends at the first "=" or white space, and one "=" is dropped from the value.
        // "Port=22" and "Port = 22" both give keyword "port" and value "22".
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
            SshConfigDirective d{SshConfigDirective::Kind::host, {}, {}, {}, {}};
            for (const auto& t : tokens)
                if (auto p = parse_host_pattern(t)) d.patterns.push_back(std::move(*p));
            out.push_back(std::move(d));
        } else if (keyword == "match") {
            out.push_back(SshConfigDirective{SshConfigDirective::Kind::match, {}, {}, {}, {}});
        } else if (keyword == "include") {
            // Each token of an Include line becomes its own directive, holding one directive list
            // per file the token names. Those files are read right here, so their text sits at the
            // Include's place in the tree.
            for (const auto& t : tokens) {
                SshConfigDirective d{SshConfigDirective::Kind::include, {}, {}, {}, {}};
                for (const auto& path : st.files.include_paths(t)) d.included.push_back(read_config_file(st, path, false));
                out.push_back(std::move(d));
            }
        } else if (auto k = setting_keyword(keyword)) {
            // A setting without tokens is dropped. Several tokens are rejoined with single spaces,
            // so quotes and extra spacing are lost: ProxyCommand ssh  -W %h becomes "ssh -W %h".
            if (tokens.empty()) continue;
            std::string joined;
            for (const auto& t : tokens) {
                if (!joined.empty()) joined += ' ';
                joined += t;
            }
            out.push_back(SshConfigDirective{SshConfigDirective::Kind::setting, {}, {}, *k, std::move(joined)});
        }
    }
    return out;
}

} // namespace

// Each call starts a fresh directive budget, while the byte and file limits live in files and
// carry over between calls on the same object.
std::vector<SshConfigDirective> read_ssh_config_tree(SshConfigFiles& files, const fs::path& config) {
    ConfigReading reading{files};
    return read_config_file(reading, config, true);
}

} // namespace brackwen::storage
