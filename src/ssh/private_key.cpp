#include "ssh/private_key.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "ssh/putty_key.hpp"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace brackwen::ssh {
namespace {

constexpr std::size_t max_key_file_bytes = 1 << 20;

} // namespace

KeyFileText::~KeyFileText() { OPENSSL_cleanse(data.data(), data.size()); }

KeyFileText read_private_key_file(const std::string& path) {
    // Sized once, so no grown-out copy of the key is left behind unwiped; a
    // file that grows meanwhile is read up to its size at the look.
    KeyFileText text;
    auto read = read_capped(path, text.data, {.cap = max_key_file_bytes, .follow_links = true, .measured_only = true});
    switch (read.stop) {
    case ReadStop::done: break;
    case ReadStop::not_regular:
        if (read.type == S_IFDIR) throw Error(std::strerror(EISDIR));
        throw Error("Not a regular file");
    case ReadStop::too_large:
    case ReadStop::read_past_cap: throw Error("The file is too large to be a private key");
    case ReadStop::look:
    case ReadStop::open:
    case ReadStop::read: throw Error(std::strerror(read.error));
    }
    return text;
}

PrivateKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
    if (text.starts_with(putty_key_magic)) return load_putty_key(text, passphrase);
    KeyFileText copy{std::string(text)}; // libssh wants a terminated string
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(copy.data.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                           nullptr, &key);
    PrivateKey owned(key);
    if (rc == SSH_OK && owned) return owned;
    bool encrypted = text.find("ENCRYPTED") != std::string_view::npos ||
                     (text.find("OPENSSH PRIVATE KEY") != std::string_view::npos &&
                      text.find("bm9uZQ") == std::string_view::npos);
    if (encrypted && !passphrase) throw Error(std::string(missing_passphrase_text));
    if (encrypted) throw Error(std::string(wrong_passphrase_text));
    throw Error("The file is not a private key in a supported format");
}

PrivateKey load_private_key(const std::string& path, const std::optional<std::string>& passphrase) {
    KeyFileText file = read_private_key_file(path);
    return decode_private_key(file.data, passphrase);
}

} // namespace brackwen::ssh
