#include "core/record_decl.hpp"

#include <charconv>

namespace brackwen {

namespace {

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

std::string dump(const json::Out& v) { return v.dump(-1, ' ', false, json::Out::error_handler_t::replace); }

} // namespace brackwen
