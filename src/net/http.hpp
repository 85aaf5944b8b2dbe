#pragma once

// Pieces of a small HTTP/1.1 client: the response head, chunked bodies and
// numbers as the servers write them. The two online clients share them and
// differ only in their failure texts, which they pass in.

#include "net/stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::net {

// Digits with an optional leading '+', in base 10 or 16, at most `max`.
// Throws Error with the number-parsing reason ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit
// in target type").
std::uint64_t parse_unsigned(std::string_view text, int base, std::uint64_t max);

// Header names trimmed and ASCII-lower-cased, values trimmed; the last line
// of a name wins.
using Headers = std::map<std::string, std::string, std::less<>>;

struct ResponseHead {
    std::uint16_t status = 0;
    Headers headers;
};

// Parses a head already known to be UTF-8 (without its blank line): the
// status code is the second piece of the status line split at white space;
// "Invalid HTTP status code" otherwise. Lines without ':' are skipped.
ResponseHead parse_response_head(std::string_view head);

// Whether "transfer-encoding" names chunked, in any letter case.
bool is_chunked(const Headers& headers);

// Content-Length when present and a plain decimal number; absent otherwise.
std::optional<std::uint64_t> content_length(const Headers& headers);

struct ChunkedTexts {
    std::string_view malformed; // no CRLF after a chunk position
    std::string_view truncated; // a chunk longer than the data
};
// Decodes a chunked body held whole in memory. The zero-size chunk is not
// required; a bad size line fails with "Invalid chunk size" (cause: the
// number's reason), a size line that is not UTF-8 with the decoding error.
std::string decode_chunked(std::string_view body, const ChunkedTexts& texts);

// The decoding error of text that is not UTF-8.
std::string utf8_error_text(std::string_view text);

// The head of a response read from `stream` in blocks of 4096 bytes: fails
// with "Connection closed before HTTP response headers completed" at the end
// of the stream and "HTTP response headers too large" past `cap` bytes
// without a blank line.
struct RawHead {
    std::string head;
    std::string body_prefix;
};
asio::awaitable<RawHead> read_head(Stream& stream, std::size_t cap = 32768);

} // namespace brackwen::net
