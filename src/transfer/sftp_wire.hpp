#pragma once

// The SFTP version 3 wire form: packet building and reading, attributes and
// status codes. Nothing here knows the transport or the request table.

#include "core/error.hpp"
#include "ssh/wire.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::transfer::sftp {

enum Type : std::uint8_t {
    fxp_init = 1,
    fxp_version = 2,
    fxp_open = 3,
    fxp_close = 4,
    fxp_read = 5,
    fxp_write = 6,
    fxp_lstat = 7,
    fxp_fstat = 8,
    fxp_setstat = 9,
    fxp_fsetstat = 10,
    fxp_opendir = 11,
    fxp_readdir = 12,
    fxp_remove = 13,
    fxp_mkdir = 14,
    fxp_rmdir = 15,
    fxp_realpath = 16,
    fxp_stat = 17,
    fxp_rename = 18,
    fxp_status = 101,
    fxp_handle = 102,
    fxp_data = 103,
    fxp_name = 104,
    fxp_attrs = 105,
    fxp_extended = 200,
    fxp_extended_reply = 201,
};

enum Status : std::uint32_t {
    fx_ok = 0,
    fx_eof = 1,
    fx_no_such_file = 2,
    fx_permission_denied = 3,
    fx_failure = 4,
    fx_bad_message = 5,
    fx_no_connection = 6,
    fx_connection_lost = 7,
    fx_op_unsupported = 8,
};

inline constexpr std::uint32_t attr_size = 0x1;
inline constexpr std::uint32_t attr_uidgid = 0x2;
inline constexpr std::uint32_t attr_permissions = 0x4;
inline constexpr std::uint32_t attr_acmodtime = 0x8;
inline constexpr std::uint32_t attr_extended = 0x80000000u;

inline constexpr std::uint32_t open_read = 0x01;
inline constexpr std::uint32_t open_write = 0x02;
inline constexpr std::uint32_t open_append = 0x04;
inline constexpr std::uint32_t open_creat = 0x08;
inline constexpr std::uint32_t open_trunc = 0x10;
inline constexpr std::uint32_t open_excl = 0x20;

inline constexpr std::uint32_t mode_type_mask = 0xF000;
inline constexpr std::uint32_t mode_directory = 0x4000;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;

    bool is_dir() const { return permissions && (*permissions & mode_type_mask) == mode_directory; }
};

// A reply that does not parse: the session cannot trust its stream any more.
class ProtocolError : public Error {
public:
    using Error::Error;
};

// A status reply other than OK, with the server's code kept for callers that branch on it.
class StatusError : public Error {
public:
    StatusError(std::uint32_t code, std::string message) : Error(std::move(message)), code_(code) {}
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// Text for a status reply: the server's message when it sent one.
std::string status_text(std::uint32_t code, std::string_view server_message);

// Builds one packet: length, type, then (for all but INIT) the request id.
class PacketWriter {
public:
    explicit PacketWriter(std::uint8_t type, bool with_id = true);
    PacketWriter& u8(std::uint8_t v);
    PacketWriter& u32(std::uint32_t v);
    PacketWriter& u64(std::uint64_t v);
    PacketWriter& str(std::string_view s);
    PacketWriter& bytes(std::span<const std::uint8_t> b);
    PacketWriter& attrs(const Attrs& a);
    // A string whose bytes come in several appends; end_str() fills in its length.
    PacketWriter& begin_str();
    PacketWriter& append(std::span<const std::uint8_t> b);
    PacketWriter& end_str();
    void reserve(std::size_t n) { buf_.reserve(n); }
    void set_id(std::uint32_t id);
    // The finished packet with its length filled in.
    std::vector<std::uint8_t> take();

private:
    std::vector<std::uint8_t> buf_;
    std::size_t open_str_ = 0; // where begin_str() put the length
};

[[noreturn]] void malformed_reply();

// Reads fields from one packet body; every short read throws ProtocolError.
class PacketReader : public ssh::WireReader {
public:
    explicit PacketReader(std::span<const std::uint8_t> body) : WireReader(body, malformed_reply) {}
    std::string str() { return std::string(text()); }
    std::span<const std::uint8_t> str_bytes() { return string(); }
    Attrs attrs();
    bool empty() const { return done(); }
};

using ssh::load_be32;

} // namespace brackwen::transfer::sftp
