#include "platform/dropped_files.hpp"

#include "core/text.hpp"
#include "platform/local_names.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

namespace brackwen::shell {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The path of a local file URI, its escapes decoded; empty when the URI is
// not one: another scheme or host, a query or fragment, a bad or NUL escape.
std::string local_path_of(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!starts_with_ignoring_case(uri, scheme)) return {};
    std::string_view rest = uri.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return {};
    std::string_view encoded = rest.substr(slash);
    std::string path;
    path.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        // A file URI's own "?" and "#" are escaped; bare ones mean something else.
        if (c == '?' || c == '#') return {};
        if (c != '%') {
            path += c;
            continue;
        }
        if (i + 2 >= encoded.size()) return {};
        int hi = hex_digit_value(encoded[i + 1]), lo = hex_digit_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return {};
        char byte = static_cast<char>(hi * 16 + lo);
        if (byte == '\0') return {};
        path += byte;
        i += 2;
    }
    return path;
}

} // namespace

DroppedFiles dropped_files(std::string_view uri_list) {
    DroppedFiles out;
    while (!uri_list.empty()) {
        auto end = uri_list.find('\n');
        std::string_view line = uri_list.substr(0, end);
        uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string path = local_path_of(line);
        if (page_can_name(path)) {
            out.paths.push_back(std::move(path));
        } else {
            // The decoded name where there is one, so the user sees which file it was.
            out.refused.push_back(lossy_utf8(path.empty() ? line : std::string_view(path)));
        }
    }
    return out;
}

std::string drop_event_payload(const DroppedFiles& files, int x, int y) {
    nlohmann::ordered_json payload;
    payload["paths"] = files.paths;
    payload["refused"] = files.refused;
    payload["x"] = x;
    payload["y"] = y;
    return payload.dump();
}

} // namespace brackwen::shell
