/*
 * Keeps the vault key in dir/vault.key and seals secrets with AES-256-GCM under it.
 * read_vault_key() returns the key only when the file holds exactly vault_key_size bytes and
 * nothing when the file does not exist; it throws in every other case. create_vault_key() writes a
 * fresh random key through a staged file that is put in place only if no key file exists yet.
 * encrypt_secret() lays out a blob as nonce, ciphertext, tag, and decrypt_secret() splits it the
 * same way. Temporary copies of key and plaintext bytes are wiped with OPENSSL_cleanse once they
 * are no longer needed.
 */
#include "storage/vault.hpp"

#include "core/text.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "core/openssl_handles.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace brackwen::storage {

namespace {

// A blob for an n-byte secret is n + 28 bytes: a 12-byte nonce first, a 16-byte tag last.
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using CipherCtx = openssl::CipherContext;

// The cipher reports little; the queued OpenSSL reason when there is one.
std::string cipher_failure(std::string_view fallback) {
    // Takes the oldest queued error and clears the rest, so stale entries cannot appear in a later
    // failure message.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

} // namespace

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<VaultKey> read_vault_key(const std::filesystem::path& dir) {
    const auto path = dir / "vault.key";
    // One byte past the key size tells a longer file apart.
    std::string text;
    auto read = read_capped(path, text, {.cap = vault_key_size, .follow_links = true, .regular_only = false});
    auto wipe = [&text] { OPENSSL_cleanse(text.data(), text.size()); };
    // A FIFO holds no key: what it answers depends on whoever writes to it,
    // and while a writer keeps it open but silent the read finds nothing yet.
    if (read.type == S_IFIFO) {
        wipe();
        throw Error(std::string(malformed_key_message), ErrorKind::vault_key);
    }
    // An absent file means no key yet, while every other open, stat or read failure throws.
    // Over-size and non-regular files fall through to the check below.
    switch (read.stop) {
    case ReadStop::done: break;
    case ReadStop::open:
        if (read.error == ENOENT) return std::nullopt;
        [[fallthrough]];
    case ReadStop::look:
    case ReadStop::read:
        wipe();
        throw errno_error("Failed to read vault.key", read.error);
    case ReadStop::not_regular:
    case ReadStop::too_large:
    case ReadStop::read_past_cap: break;
    }
    // Only a complete read of exactly vault_key_size bytes is a key; a file even one byte short or
    // long is malformed.
    if (read.stop != ReadStop::done || text.size() != vault_key_size) {
        wipe();
        throw Error(std::string(malformed_key_message), ErrorKind::vault_key);
    }
    std::array<std::uint8_t, vault_key_size> key{};
    std::memcpy(key.data(), text.data(), key.size());
    wipe();
    VaultKey result(key);
    OPENSSL_cleanse(key.data(), key.size());
    // Tighten a key file that others can read; the content is left alone.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    // The file is reopened with O_NONBLOCK, so a FIFO swapped in meanwhile cannot make the open
    // wait. Mode 0600 is set only for a file owned by this user that has any group or other bit,
    // and failures here are ignored.
    if (fd && ::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::getuid())
        ::fchmod(fd.get(), 0600);
    return result;
}

VaultKey create_vault_key(const std::filesystem::path& dir) {
    std::array<std::uint8_t, vault_key_size> key{};
    secure_random(key.data(), key.size());
    VaultKey result(key);

    const auto final_path = dir / "vault.key";
    StagedFile staged;
    // The staged file is created with mode 0600, filled and synced before put_in_place_new() gives
    // it the final name.
    if (int e = staged.open(final_path, 0600)) {
        OPENSSL_cleanse(key.data(), key.size());
        throw errno_error("Failed to create vault.key", e);
    }
    int written = staged.append(key.data(), key.size());
    // The local copy is wiped right after the write, before any error below can throw.
    OPENSSL_cleanse(key.data(), key.size());
    if (written) throw errno_error("Failed to write vault.key", written);
    if (int e = staged.sync()) throw errno_error("Failed to persist vault.key", e);
    // Never over a key file: one that appeared meanwhile is kept.
    if (int e = staged.put_in_place_new(final_path)) throw errno_error("Failed to create vault.key", e);

    // Syncing the folder persists the new directory entry itself, not just the file contents.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) throw errno_error("Failed to persist vault.key", errno);
    return result;
}

std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::string_view secret) {
    std::vector<std::uint8_t> blob(nonce_size + secret.size() + tag_size);
    // Each encryption draws a fresh random nonce into the first 12 bytes, even under the same key.
    secure_random(blob.data(), nonce_size);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    // The cipher is chosen first, then the IV length is set, then the key and nonce are given. The
    // ciphertext lands right after the nonce and the tag after it: a 5-byte secret puts the tag at
    // byte 17 of a 33-byte blob.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), blob.data() + nonce_size, &len,
                          reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), blob.data() + nonce_size + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            blob.data() + nonce_size + secret.size()) != 1)
        throw Error("Encrypt failed: " + cipher_failure("cipher error"));
    return blob;
}

std::optional<std::string> decrypt_secret(const VaultKey& key, AuthType auth,
                                          const std::optional<std::vector<std::uint8_t>>& blob) {
    // No blob means there is no stored secret to decrypt.
    if (!blob) return std::nullopt;
    // A host that answers prompts never receives stored secrets.
    if (auth == AuthType::interactive) return std::nullopt;
    // Sizes are checked before each subtraction: a 20-byte blob leaves 8 bytes after the nonce,
    // fewer than the tag, and is refused.
    if (blob->size() < nonce_size) throw Error("Encrypted secret blob too short");
    const std::size_t rest = blob->size() - nonce_size;
    if (rest < tag_size) throw Error("Decrypt failed: ciphertext shorter than the authentication tag");
    const std::size_t cipher_len = rest - tag_size;

    std::string plain(cipher_len, '\0');
    std::array<std::uint8_t, tag_size> tag{};
    // The tag is taken from the last 16 bytes and set before DecryptFinal. DecryptFinal fails when
    // the key, nonce, ciphertext and tag do not match, and the partial plaintext is then wiped.
    std::memcpy(tag.data(), blob->data() + nonce_size + cipher_len, tag_size);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int final_len = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob->data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, blob->data() + nonce_size, static_cast<int>(cipher_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw Error("Decrypt failed: " + cipher_failure("authentication failed"));
    }
    // Even a correctly authenticated plaintext must be valid UTF-8 to be returned; otherwise it is
    // wiped first.
    if (!is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw Error("Decrypted secret is not valid UTF-8");
    }
    return plain;
}

} // namespace brackwen::storage
