#include "core/records.hpp"

#include <charconv>

namespace brackwen {

namespace {

template <class... R>
constexpr bool all_checked(std::tuple<R...>*) {
    return (check_record<R>() && ...);
}
// Records only the interface reads are held to their declaration here too.
static_assert(all_checked(static_cast<DeclaredRecords*>(nullptr)));
static_assert(all_checked(static_cast<std::tuple<StatusEvent, DataEvent, RouteEvent>*>(nullptr)));

bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
    return true;
}

} // namespace

namespace json {

void append_string(std::string& out, std::string_view s) {
    if (plain_ascii(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // Escapes and UTF-8 checks as the JSON writer does them everywhere else.
    out += dump(Out(std::string(s)));
}

void append_unsigned(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_double(std::string& out, double v) { out += dump(Out(v)); }

} // namespace json

std::string write_auth_prompt(const std::string& id, const SshAuthPromptRequest& request) {
    std::string out = "{";
    bool first = true;
    detail::append_key(out, "id", first);
    json::append_string(out, id);
    append_fields(out, request, first);
    out += '}';
    return out;
}

std::string dump(const json::Out& v) { return v.dump(-1, ' ', false, json::Out::error_handler_t::replace); }

} // namespace brackwen
