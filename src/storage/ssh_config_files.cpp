/*
 * Reads the files of one SSH client configuration under shared limits and turns Include tokens
 * into lists of files. enter() canonicalizes a path and checks it against the bounding folder, the
 * chain of open includes, the depth and the file count. It then reads at most the bytes still left
 * of the overall budget. leave() pops the chain, so each enter() that returns text must be paired
 * with one leave() after that text is parsed. include_paths() expands ${NAME} and a leading tilde,
 * resolves the result against ~/.ssh or the bounding folder, and for a wildcard walks the file
 * system with walk_glob. The byte budget and the file count are never given back, so they cover
 * the whole tree, not just one branch.
 */
#include "storage/ssh_config_files.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "core/text.hpp"
#include "storage/wildcard_pattern.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace brackwen::storage {

namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

// True when `path` lies inside `folder`, both canonical.
bool lies_under(const fs::path& path, const fs::path& folder) {
    // Compares position by position: every non-empty component of folder must equal path's
    // component at the same place. Folder /a/b accepts /a/b/c and /a/b itself, but rejects /a/bc,
    // since "bc" differs from "b". Nothing is resolved here, which is why both paths must be
    // canonical.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

[[noreturn]] void outside_folder() { throw Error("SSH config Include points outside the selected folder"); }

fs::path resolve_include_path(const std::string& expanded, const fs::path& home,
                               const std::optional<fs::path>& bounding_folder) {
    fs::path p(expanded);
    // Without a bounding folder, a relative path is taken from home/.ssh and no containment check
    // applies.
    if (!bounding_folder) return p.is_absolute() ? p : home / ".ssh" / p;
    const fs::path& folder = *bounding_folder;
    fs::path rest;
    if (p.is_absolute()) {
        if (!lies_under(p, folder)) outside_folder();
        // The absolute path has already passed lies_under, so the loop skips one component per
        // non-empty folder component and keeps the remainder. With folder /pick, the path
        // /pick/sub/x leaves rest = sub/x.
        auto it = p.begin();
        for (auto f = folder.begin(); f != folder.end(); ++f)
            if (!f->empty()) ++it;
        for (; it != p.end(); ++it) rest /= *it;
    } else {
        rest = p;
    }
    // The remainder is checked lexically: a ".." or an embedded root could climb out of the
    // folder, so it is refused rather than resolved. enter() checks the canonical target against
    // the folder again.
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
    // Splits the pattern into non-empty components. Each component with a wildcard is compiled
    // once, up front; the others stay empty optionals and are joined literally. A relative pattern
    // is walked from the current folder.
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
    // depth counts the components already matched, and reaching parts.size() is a full match. The
    // walk stops as soon as limit paths are found, even with entries still on the stack.
    while (!stack.empty() && matches.size() < limit) {
        Step step = std::move(stack.back());
        stack.pop_back();
        if (step.depth == parts.size()) {
            matches.push_back(step.path);
            continue;
        }
        const bool last = step.depth + 1 == parts.size();
        // A literal component is joined without listing the folder. The last one is tested with
        // symlink_status, so a link counts as found even when it dangles, and enter() later
        // decides what it names. Earlier components must resolve to directories to be descended
        // into.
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
            // A folder that vanished or is not a folder adds nothing; any other listing error
            // aborts the whole import.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
            throw Error(ec.message());
        }
        for (; it != end; it.increment(ec)) {
            if (ec) throw Error(ec.message());
            fs::path name = it->path().filename();
            if (!compiled[step.depth]->matches_name(to_code_points(name.string()))) continue;
            // Only the last component may match non-directories; an intermediate match is kept
            // only if it is a folder to descend into.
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

} // namespace

// Scans left to right, copying text outside ${...} and replacing each reference with its
// environment value: "a${HOME}b" with HOME=/h gives "a/hb". Scanning resumes after the closing
// brace, so substituted values are never expanded again. An empty name as in "${}", an unset
// variable, a missing "}" or a non-UTF-8 value makes the whole token absent.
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
    // Only "~/" and "~\" are expanded; a bare "~" or "~name" comes back unchanged.
    if (!text.starts_with("~/") && !text.starts_with("~\\")) return std::string(text);
    // "~//x" is under home too; joining an absolute rest would replace home.
    auto rest = text.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    return (home / std::string(rest)).string();
}

SshConfigFiles::SshConfigFiles(fs::path home, std::optional<fs::path> bounding_folder)
    : home_(std::move(home)), bounding_folder_(std::move(bounding_folder)) {}

std::optional<std::string> SshConfigFiles::enter(const fs::path& path, bool top) {
    const std::string shown = path.string();
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        // Under a bounding folder only the picked file itself must exist; a
        // missing include adds nothing, like a wildcard without match.
        if (ec == std::errc::no_such_file_or_directory && !(bounding_folder_ && top)) return std::nullopt;
        throw Error("Cannot open SSH config " + shown);
    }
    // The containment check uses the canonical path, so a link inside the folder that points
    // outside it is refused.
    if (bounding_folder_ && !lies_under(canonical, *bounding_folder_)) outside_folder();
    // include_chain_ holds only files still open. The same file included twice in sequence is
    // allowed, and only a file that reaches itself, directly or through other Includes, is a loop.
    if (std::find(include_chain_.begin(), include_chain_.end(), canonical) != include_chain_.end())
        throw Error("Circular SSH config Include at " + shown);
    // Depth counts the open files: with the top file plus 15 nested ones open, the chain holds 16,
    // and the next enter() throws.
    if (include_chain_.size() >= ssh_config_max_depth)
        throw Error("SSH config Include depth exceeds " + std::to_string(ssh_config_max_depth));
    if (files_read_ >= ssh_config_max_files)
        throw Error("SSH config exceeds " + std::to_string(ssh_config_max_files) + " included files");

    // The canonical path has no links left; a link that appears in between is not followed.
    std::string text;
    // The cap is the budget still left across every file read so far, not a per-file limit.
    auto read = read_capped(canonical, text, {.cap = bytes_left_});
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
    // A file bigger than the remaining budget is refused here, whatever stop reason the read gave.
    if (text.size() > bytes_left_) throw Error("SSH config exceeds the size limit");

    // The counters and the chain change only after every check has passed, so a refused file
    // leaves the state untouched.
    ++files_read_;
    bytes_left_ -= text.size();
    include_chain_.push_back(std::move(canonical));
    return text;
}

// Pops the file entered most recently; the parser calls it once for each text that enter()
// returned.
void SshConfigFiles::leave() { include_chain_.pop_back(); }

std::vector<fs::path> SshConfigFiles::include_paths(const std::string& token) const {
    auto expanded = expand_config_tokens(token);
    if (!expanded) return {};
    std::string with_home = expand_tilde(*expanded, home_);
    fs::path resolved = resolve_include_path(with_home, home_, bounding_folder_);
    // Whether to glob is decided on the expanded token alone. A literal path is returned as a
    // single entry whether or not it exists, and enter() handles a missing one.
    if (!has_wildcard(*expanded)) return {resolved};
    std::string pattern = resolved.string();
    // "**" is collapsed to "*", so it matches within one component only: "a**b" becomes "a*b". The
    // search restarts each time because "***" still holds "**" after one replacement.
    for (auto at = pattern.find("**"); at != std::string::npos; at = pattern.find("**"))
        pattern.replace(at, 2, "*");
    auto matches = walk_glob(pattern, ssh_config_max_glob_matches);
    // Component by component, as std::filesystem::path compares.
    std::sort(matches.begin(), matches.end());
    return matches;
}

} // namespace brackwen::storage
