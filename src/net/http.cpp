/*
 * Parses the response side of HTTP/1.1 for the clients. read_head collects the head from the
 * stream, parse_response_head splits it into status and headers, is_chunked and content_length
 * read the body framing from those headers, and decode_chunked unpacks a chunked body held in
 * memory. parse_unsigned is the one number parser for status codes, lengths and chunk sizes, so
 * all of them fail with the same reasons.
 */
#include "net/http.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

#include <unicode/uchar.h>

#include <array>

namespace brackwen::net {

std::uint64_t parse_unsigned(std::string_view text, int base, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) throw Error("cannot parse integer from empty string");
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) throw Error("invalid digit found in string");
        // After an overflow the remaining characters are still checked, so an invalid digit is
        // reported ahead of the size.
        if (too_large) continue;
        // Checks before multiplying: value*base+digit stays within max exactly when value <=
        // (max-digit)/base in integer division. With max 65535 and base 10, value 6553 and digit 6
        // gives 6552 < 6553, so it overflows; digit 5 gives 6553 and 65535 is kept.
        if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) too_large = true;
        else value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    if (too_large) throw Error("number too large to fit in target type");
    return value;
}

namespace {

// The second piece of a line split at runs of Unicode white space.
std::optional<std::string_view> second_piece(std::string_view line) {
    std::size_t i = 0, piece = 0;
    auto skip = [&](bool white) {
        while (i < line.size()) {
            auto step = decode_utf8(line, i);
            // Invalid bytes decode to a negative code point and count as non-white.
            bool is_white = step.code_point >= 0 && u_hasBinaryProperty(step.code_point, UCHAR_WHITE_SPACE);
            if (is_white != white) break;
            i += step.length;
        }
    };
    while (i < line.size()) {
        skip(true);
        if (i >= line.size()) break;
        auto start = i;
        skip(false);
        // Returns as soon as the second non-white run ends; a line with fewer pieces yields
        // nullopt.
        if (piece++ == 1) return line.substr(start, i - start);
    }
    return std::nullopt;
}

} // namespace

ResponseHead parse_response_head(std::string_view head) {
    ResponseHead out;
    // With no CRLF, eol is npos, so the whole head is the status line and the header loop never
    // runs.
    auto eol = head.find("\r\n");
    auto status_line = head.substr(0, eol);
    auto code = second_piece(status_line);
    if (!code) throw Error("Invalid HTTP status code");
    try {
        out.status = static_cast<std::uint16_t>(parse_unsigned(*code, 10, 65535));
    } catch (const Error&) {
        throw Error("Invalid HTTP status code");
    }
    while (eol != std::string_view::npos) {
        auto start = eol + 2;
        eol = head.find("\r\n", start);
        auto line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.headers.insert_or_assign(ascii_lower(trim_unicode(line.substr(0, colon))),
                                     std::string(trim_unicode(line.substr(colon + 1))));
    }
    return out;
}

bool is_chunked(const Headers& headers) {
    auto it = headers.find("transfer-encoding");
    return it != headers.end() && ascii_lower(it->second).find("chunked") != std::string::npos;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    try {
        return parse_unsigned(it->second, 10, UINT64_MAX);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string utf8_error_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = decode_utf8(text, i);
        // Reports the byte offset of the first sequence that fails to decode.
        if (step.code_point < 0) return "invalid utf-8 sequence from index " + std::to_string(i);
        i += step.length;
    }
    return "invalid utf-8";
}

std::string decode_chunked(std::string_view body, const ChunkedTexts& texts) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) throw Error(std::string(texts.malformed));
        auto size_line = body.substr(pos, eol - pos);
        if (!is_valid_utf8(size_line)) throw Error(utf8_error_text(size_line));
        auto size_text = trim_unicode(size_line.substr(0, size_line.find(';')));
        std::uint64_t size = 0;
        try {
            size = parse_unsigned(size_text, 16, UINT64_MAX);
        } catch (const Error& e) {
            throw e.wrap("Invalid chunk size");
        }
        // A zero-size chunk ends decoding; anything after it is ignored.
        if (size == 0) break;
        auto data = eol + 2;
        // Two comparisons so that data + size cannot overflow: with a 10-byte body, data 5 and
        // size 6 fail because 5 > 10 - 6.
        if (size > body.size() || data > body.size() - size) throw Error(std::string(texts.truncated));
        out.append(body.substr(data, size));
        // Skips the CRLF after the data without checking it.
        pos = data + size + 2;
    }
    return out;
}

asio::awaitable<RawHead> read_head(Stream& stream, std::size_t cap) {
    std::string buffer;
    buffer.reserve(4096);
    std::array<char, 4096> block;
    while (true) {
        std::size_t n = co_await stream.read_some(block);
        if (n == 0) throw Error("Connection closed before HTTP response headers completed");
        buffer.append(block.data(), n);
        auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) co_return RawHead{buffer.substr(0, end), buffer.substr(end + 4)};
        // The cap is checked only after the terminator search, so a head whose blank line arrives
        // in the last block read is accepted even past the cap.
        if (buffer.size() > cap) throw Error("HTTP response headers too large");
    }
}

} // namespace brackwen::net
