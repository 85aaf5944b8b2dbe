/*
 * Finds an embedded entry by exact path and decompresses its Brotli data in one call into a string
 * sized from the entry's recorded decoded size; a missing path, a failed decode or a result of
 * another size gives nothing. It also maps a path's final extension to the media type the file is
 * served with.
 */
#include "platform/bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brackwen::bundle {

std::optional<std::string> read(std::span<const Entry> entries, std::string_view path) {
    // Linear search; with duplicate paths the first entry wins.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
    if (it == entries.end()) return std::nullopt;
    // The buffer is fixed at the recorded size, so output larger than that fails rather than
    // growing it; out_size comes back as the number of bytes written.
    std::string out(it->decoded_size, '\0');
    std::size_t out_size = out.size();
    auto result = BrotliDecoderDecompress(it->size, it->data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->decoded_size) return std::nullopt;
    return out;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    }};
    // An extension counts only after the last slash: "/a.d/file" has none and gets octet-stream.
    // Matching is case-sensitive, so ".PNG" falls through too.
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto ext = path.substr(dot);
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

} // namespace brackwen::bundle
