/*
 * Turns SFTP replies into values or exceptions and builds the request packets that carry a path or
 * a handle. Each expect_ reader hands a STATUS reply to throw_status, so an error code becomes a
 * StatusError, while any other wrong reply type is a ProtocolError. Paths pass checked_path before
 * they are written into a request, so a refused path sends nothing.
 */
#include "transfer/sftp_messages.hpp"

#include <algorithm>

namespace brackwen::transfer::sftp {

[[noreturn]] void throw_unexpected(const Reply&) { throw ProtocolError("Unexpected SFTP reply"); }

std::pair<std::uint32_t, std::string> read_status(const Reply& r) {
    PacketReader in(r.body());
    auto code = in.u32();
    std::string message;
    // The message is optional: a STATUS body holding only the code gives an empty message.
    if (!in.empty()) message = in.str();
    return {code, message};
}

void expect_ok(const Reply& r) {
    if (r.type != fxp_status) throw_unexpected(r);
    auto [code, message] = read_status(r);
    if (code != fx_ok) throw StatusError(code, status_text(code, message));
}

[[noreturn]] void throw_status(const Reply& r) {
    auto [code, message] = read_status(r);
    // OK is no failure to report, so a STATUS of OK where data was due counts as a reply of the
    // wrong kind.
    if (code == fx_ok) throw_unexpected(r);
    throw StatusError(code, status_text(code, message));
}

std::string expect_handle(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_handle) throw_unexpected(r);
    PacketReader in(r.body());
    return in.str();
}

Attrs expect_attrs(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_attrs) throw_unexpected(r);
    PacketReader in(r.body());
    return in.attrs();
}

std::vector<NameEntry> expect_names(const Reply& r) {
    if (r.type == fxp_status) throw_status(r);
    if (r.type != fxp_name) throw_unexpected(r);
    PacketReader in(r.body());
    auto count = in.u32();
    std::vector<NameEntry> out;
    // The count comes from the server: the reserve is capped at 1024 entries so a large count does
    // not allocate ahead of the entries actually read.
    out.reserve(std::min<std::uint32_t>(count, 1024));
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.name = in.str();
        in.str_bytes(); // long name
        e.attrs = in.attrs();
        out.push_back(std::move(e));
    }
    return out;
}

// OpenSSH's sftp-server exits on a path holding NUL, ending every transfer of
// the session: such a path is refused before anything is sent.
const std::string& checked_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw Error("Path contains a NUL character");
    if (path.size() > max_path_bytes)
        throw RefusedRequest("Remote path is too long: " + std::to_string(path.size()) + " bytes, at most " +
                             std::to_string(max_path_bytes) + " are sent");
    return path;
}

PacketWriter path_request(std::uint8_t type, const std::string& path) {
    PacketWriter w(type);
    w.str(checked_path(path));
    return w;
}

PacketWriter handle_request(std::uint8_t type, const std::string& handle) {
    PacketWriter w(type);
    w.str(handle);
    return w;
}

} // namespace brackwen::transfer::sftp
