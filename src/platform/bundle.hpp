#pragma once

// The interface files carried inside the program: a table of Brotli-compressed
// entries by exact path, decoded when the web view asks for one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackwen::bundle {

struct Entry {
    std::string_view path; // begins with "/"
    const std::uint8_t* data;
    std::size_t size;
    std::size_t decoded_size;
};

// The table compiled into the program (generated at build time).
std::span<const Entry> embedded();

// The decoded bytes of the entry with exactly `path`; absent when there is none
// or it does not decode to its recorded size.
std::optional<std::string> read(std::span<const Entry> entries, std::string_view path);

// Media type sent with a served file, chosen by its extension.
std::string_view mime_type(std::string_view path);

inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc:; "
    "img-src 'self' data:; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace brackwen::bundle
