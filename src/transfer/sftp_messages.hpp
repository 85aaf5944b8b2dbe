#pragma once

// Private to the SFTP session: a reply as the dispatcher hands it over, and
// the requests and reply readers that the session's and the file's calls share.

#include "transfer/sftp_session.hpp"
#include "transfer/sftp_wire.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::transfer::sftp {

// A reply keeps its whole packet: a 128 KiB DATA reply is not copied again on its way to the reader.
struct Reply {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> packet;
    std::size_t body_at = 0; // after the request id
    std::span<const std::uint8_t> body() const {
        return std::span<const std::uint8_t>(packet).subspan(body_at);
    }
};

[[noreturn]] void throw_unexpected(const Reply& r);
// STATUS: code and message (some servers leave the message out).
std::pair<std::uint32_t, std::string> read_status(const Reply& r);
[[noreturn]] void throw_status(const Reply& r);
void expect_ok(const Reply& r);
std::string expect_handle(const Reply& r);
Attrs expect_attrs(const Reply& r);
std::vector<NameEntry> expect_names(const Reply& r);

// The path itself, or an error when it must not be sent.
const std::string& checked_path(const std::string& path);
PacketWriter path_request(std::uint8_t type, const std::string& path);
PacketWriter handle_request(std::uint8_t type, const std::string& handle);

} // namespace brackwen::transfer::sftp
