#include "transfer/remote_path.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace brackwen::transfer {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // lower case is not what remote_text writes
}

} // namespace

std::string remote_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto step = decode_utf8(bytes, i);
        if (step.code_point <= 0) {
            auto b = static_cast<unsigned char>(bytes[i]);
            out += '\0';
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xF];
            i += 1;
        } else {
            out.append(bytes.substr(i, step.length));
            i += step.length;
        }
    }
    return out;
}

std::string remote_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') {
            out += text[i];
            continue;
        }
        int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw Error("Invalid remote path");
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    // Two texts for one name would let two entries share a file: only the
    // form remote_text writes is taken, and NUL never reaches a server.
    if (out.find('\0') != std::string::npos || remote_text(out) != text) throw Error("Invalid remote path");
    return out;
}

bool has_line_break(std::string_view bytes) {
    return bytes.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace brackwen::transfer
