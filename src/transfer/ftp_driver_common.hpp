#pragma once

// Private to the FTP driver's files: how a path goes on the wire and reads
// in a message, how a failure reads, reading a listing's bytes, and the
// listing form the connection uses.

#include "transfer/ftp_driver.hpp"
#include "transfer/op_context.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace brackwen::transfer::ftp {

constexpr std::string_view line_break_text = "FTP cannot carry a line break in a name";

// The bytes a path handed in by the page names, refused before anything is
// sent when FTP cannot carry them: its commands are lines.
std::string wire_path(const std::string& text);

// A path as the user reads it in a message.
std::string shown(const std::string& bytes);

// An operation's failure names the operation first and then what the server
// (or the connection) said: "FTP RETR failed: 550 No such file."
Error ftp_failure(const std::string& context, const std::exception_ptr& failure);

// The FTP texts carry the cause in the one message a command answers.
struct FlatAnswer final : FailureAnswer {
    Error operator()(const std::exception_ptr& cause, const std::string& context) const override {
        return ftp_failure(context, cause);
    }
};
extern const FlatAnswer flat;

std::string last_name(const std::string& path);

// A listing's bytes (LIST or MLSD), bounded, then the final reply.
asio::awaitable<std::string> read_listing(FtpControl& control, std::string command);

// Asked once per connection; a server without FEAT may still take LIST -a.
asio::awaitable<FtpDriver::ListingForm> choose_listing_form(FtpControl& control);

} // namespace brackwen::transfer::ftp
