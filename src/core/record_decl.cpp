#include "core/record_decl.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace brackwen {

namespace {

bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Eight bytes at a time: answers of thousands of records are mostly such
// text. Each test says whether some byte of the word is of its kind (a
// borrow can only mark bytes above one that truly is).
bool plain_ascii(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_below = [](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & highs) || has_below(w, 0x20) || has_below(w ^ (ones * '"'), 1) || has_below(w ^ (ones * '\\'), 1))
            return false;
    }
    for (; i < s.size(); ++i)
        if (!plain_byte(static_cast<unsigned char>(s[i]))) return false;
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
