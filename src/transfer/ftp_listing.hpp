#pragma once

// What an FTP server says in text: listing lines in the Unix, MS-DOS and
// fact-line forms, the 227 passive reply and PWD's quoted directory. Pure
// functions over bytes, so every odd server line is a table row in a test.

#include "transfer/transfer_records.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::transfer {

enum class FtpEntryKind { file, dir, link };

struct FtpListEntry {
    std::string name; // raw bytes as the server sent them
    FtpEntryKind kind = FtpEntryKind::file;
    std::string link_target;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    // read, write, execute for user, group and others, in that order.
    std::array<bool, 9> permissions{};
    // A fact line of the listed folder itself or its parent (cdir, pdir).
    bool self_or_parent = false;
    // A fact line's type as given, lower-cased: "os.unix=chr-1/5" reads as a file.
    std::string type_fact;
};

// One listing line in the first form that accepts it; `now` gives the year
// of a Unix date that shows a time instead of one.
std::optional<FtpListEntry> parse_ftp_list_line(std::string_view line, std::chrono::system_clock::time_point now);
// The MLSD/MLST form alone: "fact=value;...; name".
std::optional<FtpListEntry> parse_ftp_fact_line(std::string_view line);
// The Unix long-listing form alone: the one form that shows a link as a link.
std::optional<FtpListEntry> parse_ftp_unix_line(std::string_view line, std::chrono::system_clock::time_point now);
// The same with its type letter, for the letters listings leave out too
// ("p", "c", "b", "s"): such an entry reads as a file.
struct FtpTypedEntry {
    char letter = '-';
    FtpListEntry entry;
};
std::optional<FtpTypedEntry> parse_ftp_unix_typed_line(std::string_view line,
                                                       std::chrono::system_clock::time_point now);
// Whether a line (without its line end) is shaped like a listing line of
// any form, whether or not its fields read: a Unix mode and a field after
// it, an MS-DOS date and time, or facts and the space before a name. Such a
// line is never the rest of a name cut at a line break.
bool ftp_line_has_listing_shape(std::string_view line);
// The type fact's value of a fact line, lower-cased: "file", "os.unix=slink:/x".
std::optional<std::string> ftp_fact_type(std::string_view line);

enum class PermissionClass { user, group, others };
std::string ftp_permission_triplet(const FtpListEntry& entry, PermissionClass cls);

// The entry of one listing line (with or without its line end) under `directory` (the server's bytes), or
// nothing for lines no form accepts, "." and "..", and names holding "/" or
// NUL. `name` is the readable form, `path` the carried text of the server's
// bytes (remote_path.hpp).
std::optional<FileEntry> ftp_file_entry(std::string_view line, const std::string& directory,
                                        std::chrono::system_clock::time_point now);
// Whether a line that gives no entry still is one the listing forms
// expect: "total N", ".", "..", the folder's own and its parent's fact
// lines. Any other such line is one we could not read.
bool ftp_line_says_nothing(std::string_view line, std::chrono::system_clock::time_point now);
// The same for one line of an MLSD listing: the fact-line form alone, the
// folder's own and its parent's lines left out.
std::optional<FileEntry> ftp_fact_entry(std::string_view line, const std::string& directory);

// Whether a listing ends its records in CR LF, as FTP asks: its last line
// break is one and bare LFs are no more than those. Then a bare LF is a
// byte of a name; else every LF ends a record (a CR before it goes too).
bool ftp_records_end_in_crlf(std::string_view bytes);

// The records of a listing, each with its line end; empty ones left out.
// Views into `bytes`, which must outlive them.
std::vector<std::string_view> ftp_listing_lines(std::string_view bytes);

struct FtpListing {
    std::vector<FileEntry> entries;
    // Lines no form accepts (the pieces of a name cut at a line break among
    // them) and entries left out as unsure: two of one path.
    std::size_t unread = 0;
};
// A whole listing under `directory`: MLSD's fact lines alone when
// `facts_only`, else every form. An entry followed by lines no form reads
// and none shaped like a listing line is read again with them, line breaks
// and all, where that still gives a name we could list: its text is then
// one run of the listing's bytes. A blank line ends what an entry can take.
FtpListing read_ftp_listing(std::string_view bytes, const std::string& directory, bool facts_only,
                            std::chrono::system_clock::time_point now);

// The port of a "227 Entering Passive Mode (h,h,h,h,p,p)" reply text.
std::optional<std::uint16_t> parse_pasv_port(std::string_view text);

// The folder a 257 reply names: the quoted text after its first quote, ""
// read as one quote; nothing when it is unterminated or not absolute.
std::optional<std::string> parse_pwd_reply(std::string_view text);

// A listing line without its line end: one LF, then one CR before it, and
// nothing more, since a name may itself end in CR or blanks.
std::string_view ftp_line_body(std::string_view line);

} // namespace brackwen::transfer
