#pragma once

// Reading a remote text file consistently and saving an edit so that the
// server holds the old file or the whole new one: the new bytes go to a
// staged sibling that takes the target's mode and owner, and one rename
// replaces the target only after a last check that nobody changed it.

#include "transfer/remote_text.hpp"
#include "transfer/sftp_session.hpp"

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackwen::transfer {

// LSTAT, OPEN, FSTAT, READ, CLOSE, LSTAT: the stamps must agree throughout.
// With `missing_is_conflict` a vanished path is "conflict", not an I/O error.
// Throws RemoteEditFailure.
asio::awaitable<RemoteFileSnapshot> read_remote_snapshot(std::shared_ptr<sftp::Session> session, std::string path,
                                                         std::uint32_t open_flags, bool missing_is_conflict);

asio::awaitable<RemoteTextDocument> read_remote_text(std::shared_ptr<sftp::Session> session, std::string path);
asio::awaitable<RemoteTextDocument> save_remote_text(std::shared_ptr<sftp::Session> session, std::string path,
                                                     std::string revision, std::string text,
                                                     std::optional<RemoteTextEncoding> encoding);

} // namespace brackwen::transfer
