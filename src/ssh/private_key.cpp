#include "ssh/private_key.hpp"

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "ssh/putty_key.hpp"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brackwen::ssh {
namespace {

constexpr off_t max_key_file_bytes = 1 << 20;

} // namespace

KeyFileText::~KeyFileText() { OPENSSL_cleanse(data.data(), data.size()); }

KeyFileText read_private_key_file(const std::string& path) {
    // Opening a FIFO for reading would wait for a writer: not with O_NONBLOCK.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) throw Error(std::strerror(errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) throw Error(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Error(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) throw Error("Not a regular file");
    if (st.st_size > max_key_file_bytes) throw Error("The file is too large to be a private key");
    // Sized once, so no grown-out copy of the key is left behind unwiped; a
    // file that grows meanwhile is read up to its size at the look.
    KeyFileText text{std::string(static_cast<std::size_t>(st.st_size), '\0')};
    std::size_t got = 0;
    while (got < text.data.size()) {
        ssize_t n = ::read(file.get(), text.data.data() + got, text.data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.data.resize(got);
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
