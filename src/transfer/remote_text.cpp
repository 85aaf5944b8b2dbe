/*
 * Pure steps of the remote text editor between a file's SFTP snapshot and the editable document.
 * decode_remote_text strips a UTF-8 BOM, validates the text, classifies line endings, normalises
 * every line end to LF and derives a revision from the stamp and the raw bytes. encode_edited_text
 * decodes the same snapshot again, so the caller's revision is compared against the file as it is
 * now, then re-applies the BOM and line break before producing bytes. The edit_error helpers turn
 * exceptions into the editor's records.
 */
#include "transfer/remote_text.hpp"

#include "core/openssl_handles.hpp"
#include "core/text.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace brackwen::transfer {

namespace {

// Longest detail text kept in an io error, through sanitize_error_text.
constexpr std::size_t detail_chars = 180;
constexpr std::string_view bom = "\xEF\xBB\xBF";

// Tab, LF and CR are the only controls accepted; other C0 controls, DEL and the C1 range 0x7F–0x9F
// are refused, so U+0085 fails.
bool allowed_char(char32_t c) {
    if (c == 0x09 || c == 0x0A || c == 0x0D) return true;
    return c >= 0x20 && !(c >= 0x7F && c <= 0x9F);
}

std::string_view line_break(LineEndings endings) {
    switch (endings) {
    case LineEndings::crlf: return "\r\n";
    case LineEndings::cr: return "\r";
    // Both lf and mixed reach this default, but encode_edited_text refuses mixed before it asks
    // for a break.
    default: return "\n";
    }
}

} // namespace

RemoteFileStamp RemoteFileStamp::from_attrs(const sftp::Attrs& attrs) {
    return RemoteFileStamp{attrs.size, attrs.mtime, attrs.permissions, attrs.uid, attrs.gid};
}

RemoteEditError edit_error(RemoteEditCode code) { return RemoteEditError{code, std::nullopt, std::nullopt}; }

RemoteEditError io_error(std::string_view detail) {
    return RemoteEditError{RemoteEditCode::io, std::nullopt, sanitize_error_text(detail, detail_chars)};
}

RemoteEditError edit_error_from_error(const Error& error) { return io_error(error.message()); }

RemoteEditError edit_error_from_io(const std::exception& error) { return io_error(error.what()); }

// Error is caught first so its message() is used rather than what().
RemoteEditError edit_error_from_sftp(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return io_error(e.message());
    } catch (const std::exception& e) {
        return io_error(e.what());
    }
}

// Only PERMISSION_DENIED becomes a permission record; any other status or exception is rethrown
// again by edit_error_from_sftp and answered as io.
RemoteEditError edit_error_from_sftp_status(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sftp::StatusError& e) {
        if (e.code() == sftp::fx_permission_denied) return edit_error(RemoteEditCode::permission);
    } catch (const std::exception&) {
    }
    return edit_error_from_sftp(error);
}

bool is_no_such_file(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sftp::StatusError& e) {
        return e.code() == sftp::fx_no_such_file;
    } catch (const std::exception&) {
        return false;
    }
}

EditResult<std::string> validate_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto step = decode_utf8(bytes, i);
        // A negative code point marks an ill-formed sequence; an empty input passes as an empty
        // string.
        if (step.code_point < 0 || !allowed_char(static_cast<char32_t>(step.code_point)))
            return edit_error(RemoteEditCode::not_text);
        i += step.length;
    }
    return std::string(bytes);
}

std::string remote_text_revision(const RemoteFileStamp& stamp, std::string_view bytes) {
    // Five fields of nine bytes: a tag of 1, then the value. An absent field stays nine zero
    // bytes, so an absent size and a size of 0 give different revisions.
    std::array<std::uint8_t, 45> head{};
    auto put = [&head](std::size_t field, std::optional<std::uint64_t> value) {
        auto* at = head.data() + field * 9;
        if (!value) return;
        at[0] = 1;
        // Most significant byte first: a size of 0x0102 fills the field's bytes 1–8 with 00 00 00
        // 00 00 00 01 02.
        for (int i = 0; i < 8; ++i) at[1 + i] = static_cast<std::uint8_t>(*value >> (56 - 8 * i));
    };
    put(0, stamp.size);
    put(1, stamp.mtime);
    put(2, stamp.permissions);
    put(3, stamp.uid);
    put(4, stamp.gid);

    openssl::DigestContext ctx(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), head.data(), head.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md.data(), &length) != 1)
        throw Error("SHA-256 is not available");
    // SHA-256 gives 32 bytes, so the revision is 64 lower-case hex characters.
    return hex_lower(std::span(md.data(), length));
}

EditResult<RemoteTextDocument> decode_remote_text(const RemoteFileSnapshot& snapshot) {
    std::string_view content = snapshot.bytes;
    RemoteTextDocument doc;
    // The BOM is dropped before validation, and the revision still covers snapshot.bytes with the
    // BOM.
    if (content.size() >= 3 && content.substr(0, 3) == bom) {
        doc.has_bom = true;
        content.remove_prefix(3);
    }
    if (auto valid = validate_text(content); std::holds_alternative<RemoteEditError>(valid))
        return std::get<RemoteEditError>(valid);

    // crs and lfs count every CR and LF, including those inside CR LF pairs.
    std::size_t pairs = 0, crs = 0, lfs = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r') {
            ++crs;
            if (i + 1 < content.size() && content[i + 1] == '\n') ++pairs;
        } else if (content[i] == '\n') {
            ++lfs;
        }
    }
    // crlf only when every CR and every LF lies in a pair: "a\r\nb\n" has pairs 1, crs 1, lfs 2,
    // so it is mixed.
    if (pairs > 0)
        doc.line_endings = (crs <= pairs && lfs <= pairs) ? LineEndings::crlf : LineEndings::mixed;
    else if (crs > 0 && lfs > 0)
        doc.line_endings = LineEndings::mixed;
    else if (crs > 0)
        doc.line_endings = LineEndings::cr;
    else
        doc.line_endings = LineEndings::lf;

    doc.text.reserve(content.size());
    // A CR LF pair and a bare CR each become one LF, so the document text holds no CR.
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r') {
            doc.text += '\n';
            if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
        } else {
            doc.text += content[i];
        }
    }
    doc.revision = remote_text_revision(snapshot.stamp, snapshot.bytes);
    const auto& s = snapshot.stamp;
    // A mixed file, a missing owner, group or mode, or any setuid, setgid or sticky bit makes it
    // read-only.
    doc.read_only = doc.line_endings == LineEndings::mixed || !s.uid || !s.gid || !s.permissions ||
                    (*s.permissions & 07000) != 0;
    return doc;
}

EditResult<EncodedEdit> encode_edited_text(const RemoteFileSnapshot& snapshot, std::string_view revision,
                                           std::string_view text, const std::optional<RemoteTextEncoding>& encoding) {
    auto decoded = decode_remote_text(snapshot);
    if (auto* e = std::get_if<RemoteEditError>(&decoded)) return *e;
    EncodedEdit edit{std::move(std::get<RemoteTextDocument>(decoded)), std::nullopt};
    const auto& current = edit.current;
    // A file changed since the client read it gives a different revision here, so the save is
    // refused as a conflict.
    if (revision != current.revision) return edit_error(RemoteEditCode::conflict);
    if (current.read_only) return edit_error(RemoteEditCode::read_only);
    if (text.size() > max_remote_text_bytes) return edit_error(RemoteEditCode::too_large);
    if (auto valid = validate_text(text); std::holds_alternative<RemoteEditError>(valid))
        return std::get<RemoteEditError>(valid);
    // Document text carries LF only; a CR would not survive the next decode.
    if (text.find('\r') != std::string_view::npos) return edit_error(RemoteEditCode::not_text);

    bool with_bom = encoding ? encoding->has_bom : current.has_bom;
    LineEndings endings = encoding ? encoding->line_endings : current.line_endings;
    if (endings == LineEndings::mixed) return edit_error(RemoteEditCode::read_only);
    auto brk = line_break(endings);
    std::uint64_t lfs = 0;
    for (char c : text)
        if (c == '\n') ++lfs;
    // Each LF grows by the break's length less one: 10 bytes holding 2 LFs, with CR LF and a BOM,
    // give 3 + 10 + 2 = 15.
    std::uint64_t length = (with_bom ? 3 : 0) + text.size() + lfs * (brk.size() - 1);
    if (length > max_remote_text_bytes) return edit_error(RemoteEditCode::too_large);

    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    if (with_bom) out += bom;
    for (char c : text) {
        if (c == '\n') out += brk;
        else out += c;
    }
    // Left empty when nothing changed, so the caller can skip the write.
    if (out != snapshot.bytes) edit.bytes = std::move(out);
    return edit;
}

std::optional<RemoteEditError> check_editable_stamp(const RemoteFileStamp& stamp) {
    // The file-type bits must be a regular file's; a missing mode is refused too, while a missing
    // size passes.
    if (!stamp.permissions || (*stamp.permissions & 0170000) != 0100000) return edit_error(RemoteEditCode::not_regular);
    if (stamp.size && *stamp.size > max_remote_text_bytes) return edit_error(RemoteEditCode::too_large);
    return std::nullopt;
}

RemoteEditFailure::RemoteEditFailure(RemoteEditError error)
    : ObjectAnswerError(write_json(error)), error_(std::move(error)) {}

} // namespace brackwen::transfer
