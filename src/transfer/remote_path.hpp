#pragma once

// A remote name is the bytes the server sent. The page gets them as text that
// maps back to exactly those bytes, so a listed entry's path, handed back,
// reaches that entry and no other, and no two entries share a path:
// - every well-formed UTF-8 sequence passes as is;
// - every other byte, and NUL, is written as U+0000 and two upper-case hex
//   digits ("caf\xE9" -> "caf\0E9"). No real name holds NUL, so no name that
//   is valid UTF-8 can yield an escape, and a name the user types is its own
//   carried text.
// "/" always stands alone, so the text of "dir/name" is the text of "dir",
// "/" and the text of "name": paths can be joined and split on the page.
// `FileEntry.name` stays the readable form (ill-formed bytes as U+FFFD); only
// the path goes back to the server, decoded by the driver just before it is sent.

#include <string>
#include <string_view>

namespace brackwen::transfer {

// Server bytes -> the text carried to the page.
std::string remote_text(std::string_view bytes);

// The carried text -> the bytes to send. Throws Error "Invalid remote path"
// for a NUL that is not an escape, an escape remote_text would not write
// (lower-case digits, a byte that is well-formed where it stands), or a NUL byte.
std::string remote_bytes(std::string_view text);

// FTP commands are lines: a name holding CR or LF cannot be sent there.
bool has_line_break(std::string_view bytes);

} // namespace brackwen::transfer
