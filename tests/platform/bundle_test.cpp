/*
 * Tests the table of built-in files. read finds an entry only by its exact path and returns its
 * Brotli-decoded text. It refuses an entry whose recorded size differs from what decodes.
 * mime_type picks a media type by extension, and the content security policy must keep each
 * required directive.
 */
#include "platform/bundle.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace brackwen::bundle {
namespace {

std::vector<std::uint8_t> compress(const std::string& s) {
    // BrotliEncoderMaxCompressedSize bounds the output for this input size. n goes in as the
    // buffer's capacity and comes back as the bytes written, so the resize trims to the real
    // length.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    std::size_t n = out.size();
    // Quality 11 is Brotli's highest.
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
    out.resize(n);
    return out;
}

TEST(Bundle, LooksUpByExactPathAndDecodes) {
    std::string page = "<!doctype html><title>Olvam</title>";
    std::string empty;
    auto a = compress(page);
    auto b = compress(empty);
    // Each Entry holds a path, the compressed bytes, their length and the decoded size the reader
    // must match; the third entry reuses the page's bytes with a size one too large.
    const Entry entries[] = {
        {"/index.html", a.data(), a.size(), page.size()},
        {"/assets/empty.css", b.data(), b.size(), 0},
        {"/assets/lying.js", a.data(), a.size(), page.size() + 1}, // recorded size disagrees
    };
    EXPECT_EQ(read(entries, "/index.html"), page);
    EXPECT_EQ(read(entries, "/assets/empty.css"), empty);
    // A missing leading slash, other case, a trailing slash or a dot-dot segment is not normalised
    // into a match, and the entry with the wrong size is refused whole.
    for (auto path : {"index.html", "/", "/INDEX.HTML", "/index.html/", "/assets/../index.html", "/assets/lying.js"})
        EXPECT_FALSE(read(entries, path)) << path;
}

TEST(Bundle, MediaTypesByExtension) {
    EXPECT_EQ(mime_type("/index.html"), "text/html");
    EXPECT_EQ(mime_type("/assets/index-Bbub3Jkt.js"), "text/javascript");
    EXPECT_EQ(mime_type("/assets/index-Bbub3Jkt.css"), "text/css");
    EXPECT_EQ(mime_type("/assets/font.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("/assets.d/noext"), "application/octet-stream");
}

TEST(Bundle, PolicyAllowsOnlyTheBundle) {
    std::string_view csp = content_security_policy;
    for (auto part : {"default-src 'none'", "script-src 'self';", "frame-ancestors 'none'", "form-action 'none'",
                      "base-uri 'none'", "img-src 'self' data:"})
        EXPECT_NE(csp.find(part), std::string_view::npos) << part;
    // No directive may permit eval.
    EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
}

} // namespace
} // namespace brackwen::bundle
