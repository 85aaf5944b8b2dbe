#pragma once

// Private key files for key login: OpenSSH and PEM through libssh, PuTTY .ppk
// through our own reader.

#include "ssh/handles.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ssh {

using PrivateKey = KeyHandle;

// The same words for every format, so a user sees one text per mistake.
inline constexpr std::string_view wrong_passphrase_text = "The passphrase is wrong";
inline constexpr std::string_view missing_passphrase_text = "The key is encrypted and no passphrase was given";

// A key file's bytes, wiped when they go.
struct KeyFileText {
    std::string data;
    KeyFileText() = default;
    explicit KeyFileText(std::string d) : data(std::move(d)) {}
    KeyFileText(KeyFileText&&) = default;
    KeyFileText& operator=(KeyFileText&&) = delete;
    ~KeyFileText();
};

// Reads a key file whole. Symbolic links are followed, but only a regular
// file is read: a FIFO or a device would block or never end. Throws Error
// with the system's text ("Is a directory", "Not a regular file").
KeyFileText read_private_key_file(const std::string& path);

// Reads the whole file and decodes it; throws Error with a text free of key
// bytes and of the passphrase.
PrivateKey load_private_key(const std::string& path, const std::optional<std::string>& passphrase);

// Decodes a key file's contents.
PrivateKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase);

} // namespace brackwen::ssh
