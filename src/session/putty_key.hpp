#pragma once

// PuTTY private key files (.ppk, versions 2 and 3), which libssh cannot read.

#include <libssh/libssh.h>

#include <optional>
#include <string>

namespace brackwen::session {

// Decodes the file's text into a libssh key; throws Error (wrong passphrase,
// bad MAC, unsupported version or algorithm).
ssh_key load_putty_key(const std::string& text, const std::optional<std::string>& passphrase);

} // namespace brackwen::session
