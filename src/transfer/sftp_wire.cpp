/*
 * Encodes and decodes the SFTP packet form. PacketWriter starts each buffer with a four-byte
 * length placeholder, the type and, when asked, a zeroed id; fields are appended big-endian,
 * set_id patches the id once the session assigns one, and take fills the length last. PacketReader
 * decodes attribute blocks by their flag bits, and status_text picks the text shown for a status
 * reply.
 */
#include "transfer/sftp_wire.hpp"

#include "core/text.hpp"

namespace brackwen::transfer::sftp {

std::string status_text(std::uint32_t code, std::string_view server_message) {
    // A non-empty message from the server wins; otherwise each known code gets fixed text, and an
    // unknown code 9 reads "SFTP status 9".
    auto text = sanitize_error_text(server_message, 160);
    if (!text.empty()) return text;
    switch (code) {
    case fx_eof: return "End of file";
    case fx_no_such_file: return "No such file";
    case fx_permission_denied: return "Permission denied";
    case fx_failure: return "Failure";
    case fx_bad_message: return "Bad message";
    case fx_no_connection: return "No connection";
    case fx_connection_lost: return "Connection lost";
    case fx_op_unsupported: return "Operation unsupported";
    default: return "SFTP status " + std::to_string(code);
    }
}

PacketWriter::PacketWriter(std::uint8_t type, bool with_id) {
    buf_.reserve(64);
    // The length goes in bytes 0 to 3, the type at 4 and the id at 5 to 8, which is where set_id
    // writes.
    buf_.resize(4);
    buf_.push_back(type);
    if (with_id) u32(0);
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
    // Big-endian: 0x01020304 pushes 01, 02, 03, 04.
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
    return *this;
}

PacketWriter& PacketWriter::bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= attr_size;
    // uid and gid share one flag, so both must be set or neither is sent; the same holds for atime
    // and mtime.
    if (a.uid && a.gid) flags |= attr_uidgid;
    if (a.permissions) flags |= attr_permissions;
    if (a.atime && a.mtime) flags |= attr_acmodtime;
    u32(flags);
    if (flags & attr_size) u64(*a.size);
    if (flags & attr_uidgid) u32(*a.uid).u32(*a.gid);
    if (flags & attr_permissions) u32(*a.permissions);
    if (flags & attr_acmodtime) u32(*a.atime).u32(*a.mtime);
    return *this;
}

PacketWriter& PacketWriter::begin_str() {
    // Only one string can be open at a time, since a single offset is kept.
    open_str_ = buf_.size();
    return u32(0);
}

PacketWriter& PacketWriter::append(std::span<const std::uint8_t> b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}

PacketWriter& PacketWriter::end_str() {
    // The length counts the bytes after the placeholder: opened at 9 with the buffer now 19 bytes
    // long gives 6.
    auto len = static_cast<std::uint32_t>(buf_.size() - open_str_ - 4);
    for (int i = 0; i < 4; ++i) buf_[open_str_ + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    return *this;
}

void PacketWriter::set_id(std::uint32_t id) {
    // Expects a writer built with an id; otherwise bytes 5 to 8 are other fields or absent.
    for (int i = 0; i < 4; ++i) buf_[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

std::vector<std::uint8_t> PacketWriter::take() {
    // The length excludes its own four bytes: a 13-byte buffer records 9.
    auto len = static_cast<std::uint32_t>(buf_.size() - 4);
    for (int i = 0; i < 4; ++i) buf_[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    return std::move(buf_);
}

void malformed_reply() { throw ProtocolError("Malformed SFTP reply"); }

Attrs PacketReader::attrs() {
    Attrs a;
    auto flags = u32();
    if (flags & attr_size) a.size = u64();
    if (flags & attr_uidgid) {
        a.uid = u32();
        a.gid = u32();
    }
    if (flags & attr_permissions) a.permissions = u32();
    if (flags & attr_acmodtime) {
        a.atime = u32();
        a.mtime = u32();
    }
    // Extension pairs are read and discarded only to move past them; a count beyond the body
    // throws on the short read.
    if (flags & attr_extended) {
        auto count = u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            str_bytes();
            str_bytes();
        }
    }
    return a;
}

} // namespace brackwen::transfer::sftp
