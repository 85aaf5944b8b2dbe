#include "ssh/private_key.hpp"

#include "core/error.hpp"
#include "ssh/putty_key.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace brackwen::ssh {
namespace {

constexpr std::streamoff max_key_file_bytes = 1 << 20;

// The file's bytes, wiped when they go.
struct FileText {
    std::string data;
    ~FileText() { OPENSSL_cleanse(data.data(), data.size()); }
};

} // namespace

PrivateKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
    if (text.starts_with(putty_key_magic)) return load_putty_key(text, passphrase);
    FileText copy{std::string(text)}; // libssh wants a terminated string
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(copy.data.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                           nullptr, &key);
    if (rc == SSH_OK && key) return PrivateKey(key);
    ssh_key_free(key);
    bool encrypted = text.find("ENCRYPTED") != std::string_view::npos ||
                     (text.find("OPENSSH PRIVATE KEY") != std::string_view::npos &&
                      text.find("bm9uZQ") == std::string_view::npos);
    if (encrypted && !passphrase) throw Error(std::string(missing_passphrase_text));
    if (encrypted) throw Error(std::string(wrong_passphrase_text));
    throw Error("The file is not a private key in a supported format");
}

PrivateKey load_private_key(const std::string& path, const std::optional<std::string>& passphrase) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw Error(std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error(std::strerror(errno));
    auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0) throw Error(std::strerror(errno));
    if (size > max_key_file_bytes) throw Error("The file is too large to be a private key");
    // Sized once, so no grown-out copy of the key is left behind unwiped.
    FileText file{std::string(static_cast<std::size_t>(size), '\0')};
    in.seekg(0);
    if (!in.read(file.data.data(), size)) throw Error(std::strerror(errno));
    return decode_private_key(file.data, passphrase);
}

} // namespace brackwen::ssh
