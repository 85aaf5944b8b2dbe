/*
 * Reads an update manifest strictly, compares versions and builds the result of an update check.
 * Text first goes through a parser callback that refuses repeated known keys, then typed readers
 * fill an UpdateManifest, and build_check_result keeps only this platform's asset and the values
 * that pass their checks. fetch_update_manifest reads the body under a byte cap, and
 * check_for_update chains fetch, parse and build, with only the fetch under the time limit.
 */
#include "online/update_check.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "online/update_client.hpp"
#include "online/updater_state.hpp"

#include <array>
#include <set>
#include <vector>

namespace brackwen::online {
namespace {

// Checked on raw received bytes before chunked decoding, so a chunked body counts its framing
// toward the cap.
constexpr std::size_t manifest_cap = 262144;

// Which object the parser is in: duplicate known keys of the manifest and of
// an asset are refused; the platforms map keeps the last entry of a key.
enum class Scope { manifest, platforms, asset, other };
// Only these keys are tracked at the top level; any other key there may repeat.
constexpr std::array<std::string_view, 7> manifest_keys{"version", "pubDate", "mandatory", "notes",
                                                         "notesEn", "homepage", "platforms"};
// Keys tracked inside each platform entry; other keys in an entry may repeat.
constexpr std::array<std::string_view, 2> asset_keys{"url", "sha256"};

// One frame per open object or array; last_key lets a nested object tell which key it is the value
// of.
struct Frame {
    Scope scope;
    std::set<std::string> seen;
    std::string last_key;
};

// Linear scan; the key lists are small and fixed.
template <std::size_t N>
bool known(const std::array<std::string_view, N>& keys, const std::string& key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Scopes come from the parser's events. For {"platforms":{"linux-x86_64":{"url":"…"}}}: the outer
// object is manifest, the key sets last_key to "platforms", the next object becomes platforms, and
// the one inside it becomes asset.
json::Value parse_checking_duplicates(std::string_view text) {
    std::vector<Frame> stack;
    auto callback = [&](int depth, json::Value::parse_event_t event, json::Value& parsed) {
        using E = json::Value::parse_event_t;
        switch (event) {
        case E::object_start: {
            Scope scope = Scope::other;
            // Only the outermost object is the manifest; a top-level array or scalar leaves
            // nothing checked.
            if (stack.empty() && depth == 0) scope = Scope::manifest;
            else if (!stack.empty() && stack.back().scope == Scope::manifest && stack.back().last_key == "platforms")
                scope = Scope::platforms;
            else if (!stack.empty() && stack.back().scope == Scope::platforms) scope = Scope::asset;
            stack.push_back({scope, {}, {}});
            break;
        }
        case E::object_end:
            if (!stack.empty()) stack.pop_back();
            break;
        case E::array_start:
            // Arrays get a frame too, so objects inside an array are scoped other and never
            // checked.
            stack.push_back({Scope::other, {}, {}});
            break;
        case E::array_end:
            if (!stack.empty()) stack.pop_back();
            break;
        case E::key: {
            if (stack.empty()) break;
            auto& frame = stack.back();
            frame.last_key = parsed.get<std::string>();
            // Keys in platforms and other scopes are not checked, so a repeated platform name is
            // not refused here.
            bool checked = (frame.scope == Scope::manifest && known(manifest_keys, frame.last_key)) ||
                           (frame.scope == Scope::asset && known(asset_keys, frame.last_key));
            // insert reports false on the second sighting of a key, e.g. "version" twice at the
            // top level.
            if (checked && !frame.seen.insert(frame.last_key).second)
                throw json::ReadError("duplicate field `" + frame.last_key + "`");
            break;
        }
        case E::value:
            break;
        }
        // Returning true keeps every parsed element in the result.
        return true;
    };
    try {
        return json::Value::parse(text.begin(), text.end(), callback);
    } catch (const json::Value::exception& e) {
        // The library's own message without its "[json.exception...]" tag.
        std::string what = e.what();
        // When no "] " is found the whole message is kept as the reason.
        auto tag_end = what.find("] ");
        throw json::ReadError(tag_end == std::string::npos ? what : what.substr(tag_end + 2));
    }
}

// Pointer into the object, or null when the key is absent; valid only while the object lives.
const json::Value* member(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string read_text(const json::Value& v) {
    if (!v.is_string()) json::invalid_type(v, "a string");
    return v.get<std::string>();
}
// An absent key and a JSON null both give nullopt; any other non-string goes through read_text's
// type check.
std::optional<std::string> read_optional_text(const json::Value* v) {
    if (!v || v->is_null()) return std::nullopt;
    return read_text(*v);
}

// url must be present and a string; sha256 may be absent or null.
PlatformAsset read_asset(const json::Value& v) {
    if (!v.is_object()) json::invalid_type(v, "struct PlatformAsset");
    PlatformAsset asset;
    auto* url = member(v, "url");
    if (!url) json::missing_field("url");
    asset.url = read_text(*url);
    asset.sha256 = read_optional_text(member(v, "sha256"));
    return asset;
}

// Only version is required. notes may be absent but not null, unlike notesEn and homepage, and
// mandatory must be a real boolean, so "true" as a string is refused.
UpdateManifest read_manifest(const json::Value& v) {
    if (!v.is_object()) json::invalid_type(v, "struct UpdateManifest");
    UpdateManifest m;
    auto* version = member(v, "version");
    if (!version) json::missing_field("version");
    m.version = read_text(*version);
    m.pub_date = read_optional_text(member(v, "pubDate"));
    if (auto* mandatory = member(v, "mandatory")) {
        if (!mandatory->is_boolean()) json::invalid_type(*mandatory, "a boolean");
        m.mandatory = mandatory->get<bool>();
    }
    if (auto* notes = member(v, "notes")) m.notes = read_text(*notes);
    m.notes_en = read_optional_text(member(v, "notesEn"));
    m.homepage = read_optional_text(member(v, "homepage"));
    if (auto* platforms = member(v, "platforms")) {
        if (!platforms->is_object()) json::invalid_type(*platforms, "a map");
        // Every entry is read, so one malformed asset of any platform fails the whole manifest.
        for (auto it = platforms->begin(); it != platforms->end(); ++it) m.platforms[it.key()] = read_asset(it.value());
    }
    return m;
}

// Trims, then drops every leading v or V: " vV1.2 " becomes "1.2".
std::string strip_v(std::string_view text) {
    text = trim_unicode(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return std::string(text);
}

// Lower-case only; build_check_result lower-cases before calling this.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

UpdateManifest parse_update_manifest(std::string_view text) {
    try {
        return read_manifest(parse_checking_duplicates(text));
    } catch (const json::ReadError& e) {
        throw Error(e.what()).wrap("Invalid update manifest JSON");
    }
}

// The first '-' splits off the pre-release, then a '+' ends the numeric core: "v1.2.3-rc1+b7"
// gives 1.2.3 with pre-release "rc1+b7". Missing parts stay 0 ("2" is 2.0.0), a fourth part is
// ignored, and an empty part as in "1..2" or "1." gives nullopt.
std::optional<ParsedVersion> parse_version(std::string_view text) {
    std::string cleaned = strip_v(text);
    std::string_view core = cleaned;
    ParsedVersion v;
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
    }
    core = core.substr(0, core.find('+'));
    std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = core.find('.', start);
        auto piece = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || piece.front() == '+') return std::nullopt;
        // Any parse failure of a part, such as letters or overflow, makes the whole version
        // unreadable.
        try {
            *parts[i] = net::parse_unsigned(piece, 10, UINT64_MAX);
        } catch (const Error&) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return v;
}

// Either side unreadable means no update. With equal numbers, only a pre-release current against a
// plain latest counts: 1.0.0-rc1 to 1.0.0 is newer, while rc1 to rc2 is not, as labels are never
// compared.
bool is_newer_version(std::string_view current, std::string_view latest) {
    auto c = parse_version(current);
    auto l = parse_version(latest);
    if (!c || !l) return false;
    if (l->major != c->major) return l->major > c->major;
    if (l->minor != c->minor) return l->minor > c->minor;
    if (l->patch != c->patch) return l->patch > c->patch;
    return !c->pre_release.empty() && l->pre_release.empty();
}

// The asset is chosen by platform_key; has_update compares the stripped latest version with
// running_version.
UpdateCheckResult build_check_result(const UpdateManifest& m, std::string_view manifest_url) {
    UpdateCheckResult r;
    r.latest_version = strip_v(m.version);
    r.has_update = is_newer_version(running_version, r.latest_version);
    r.current_version = std::string(running_version);
    r.pub_date = m.pub_date;
    r.mandatory = m.mandatory;
    r.notes = m.notes;
    r.notes_en = m.notes_en;
    if (auto it = m.platforms.find(std::string(platform_key)); it != m.platforms.end()) {
        std::string url(trim_unicode(it->second.url));
        if (url.size() >= 8 && url.substr(0, 8) == "https://") r.download_url = url;
        if (it->second.sha256) {
            std::string hash = ascii_lower(trim_unicode(*it->second.sha256));
            if (is_hex64(hash)) r.sha256 = hash;
        }
    }
    // The homepage is not trimmed, so leading spaces make it fail this test.
    if (m.homepage && m.homepage->substr(0, 8) == "https://") r.homepage = m.homepage;
    r.platform_key = std::string(platform_key);
    r.manifest_url = std::string(manifest_url);
    return r;
}

// Reads until read_some returns 0, checking the cap after the prefix and after each block, and
// decodes chunking only once the whole body is held.
asio::awaitable<std::string> fetch_update_manifest(std::string url, std::string anchors_pem) {
    auto response = co_await get_following_redirects(std::move(url), std::move(anchors_pem));
    if (response.status < 200 || response.status > 299)
        throw Error(format("Update server returned HTTP {}", response.status));
    std::string body = std::move(response.body_prefix);
    if (body.size() > manifest_cap) throw Error("Update manifest exceeds size limit");
    std::array<char, 8192> block;
    while (true) {
        std::size_t n = co_await response.stream->read_some(block);
        if (n == 0) break;
        body.append(block.data(), n);
        if (body.size() > manifest_cap) throw Error("Update manifest exceeds size limit");
    }
    if (net::is_chunked(response.headers)) co_return decode_chunked_body(body);
    co_return body;
}

asio::awaitable<UpdateCheckResult> check_for_update(std::string manifest_url, std::string anchors_pem,
                                                    std::chrono::milliseconds limit) {
    // Falls back to the URL text so the time-out message still has something to name.
    std::string host = manifest_url;
    try {
        host = parse_update_url(manifest_url).host;
    } catch (const Error&) {
        // The fetch reports the URL's fault itself.
    }
    // within yields nothing when the limit passes first; parsing and building below are outside
    // the limit.
    auto fetched = co_await within(capture(fetch_update_manifest(manifest_url, std::move(anchors_pem))), limit);
    if (!fetched) throw Error("Timed out checking " + host);
    auto body = fetched->take();
    co_return build_check_result(parse_update_manifest(body), manifest_url);
}

bool is_same_web_page(std::string_view homepage, std::string_view requested) {
    constexpr std::string_view scheme = "https://";
    if (!homepage.starts_with(scheme) || !requested.starts_with(scheme)) return false;
    try {
        auto a = parse_update_url(homepage);
        auto b = parse_update_url(requested);
        return equals_ascii_nocase(a.host, b.host) && a.port == b.port && a.path == b.path;
    } catch (const Error&) {
        return false;
    }
}

} // namespace brackwen::online
