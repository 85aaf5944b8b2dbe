/*
 * Validates key names and creates a new Ed25519 SSH key pair as two files in ~/.ssh. Generation
 * takes the raw 32-byte public key and seed from OpenSSL and builds the public blob and the
 * private fields in SSH wire encoding. It then hands them to the OpenSSH key writer, which
 * encrypts only when a non-empty passphrase is given. Both files are created exclusively, the
 * private key first, and a failure on the public file removes the private one again.
 */
#include "vault_tools/keypair.hpp"

#include "core/error.hpp"
#include "core/local_file.hpp"
#include "core/openssl_handles.hpp"
#include "core/text.hpp"
#include "ssh/openssh_key.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace fs = std::filesystem;

namespace brackwen::vault_tools {

namespace {

using ssh::Bytes;
using ssh::SecretBytes;
using ssh::SecretString;
using ssh::KeyWriteFailure;
using ssh::KeyWriteStep;
using ssh::openssh_private_key_text;
using ssh::openssh_public_key_line;
using ssh::put_string;
using ssh::sha256_fingerprint;
using ssh::system_random;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

[[noreturn]] void already_exists(const std::string& name) {
    throw Error("Key file '" + name + "' already exists in ~/.ssh");
}

struct Ed25519 {
    std::uint8_t public_key[32];
    SecretBytes seed{32};
};

Ed25519 generate_ed25519() {
    openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    Ed25519 out;
    // Both lengths go in as buffer sizes and come back as bytes written; anything other than 32
    // counts as failure.
    std::size_t pub_len = sizeof out.public_key, priv_len = out.seed.bytes.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.public_key, &pub_len) != 1 || pub_len != 32 ||
        EVP_PKEY_get_raw_private_key(key.get(), out.seed.bytes.data(), &priv_len) != 1 || priv_len != 32)
        throw Error("Failed to generate Ed25519 key");
    return out;
}

enum class WriteResult { ok, exists, failed };

// Creates the file (never through a link, never over an existing one) and
// writes it whole; a partial file is removed again.
WriteResult write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd = create_exclusive(path, mode);
    // ELOOP is treated like EEXIST, as a name that is taken rather than a write failure.
    if (!fd) return errno == EEXIST || errno == ELOOP ? WriteResult::exists : WriteResult::failed;
    // fchmod sets the exact mode on the open file whatever the umask, and fsync runs before close
    // so success means the bytes were flushed.
    bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes.data(), bytes.size()) == 0 &&
              ::fsync(fd.get()) == 0;
    // A failing close also counts as failure, since a deferred write error can surface there.
    if (fd.close() != 0) ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        return WriteResult::failed;
    }
    return WriteResult::ok;
}

bool exists_following_links(const fs::path& p) {
    struct stat sb {};
    // stat follows links, so a link to an existing file counts as taken, while a dangling link
    // does not and is left to the exclusive create.
    return ::stat(p.c_str(), &sb) == 0;
}

} // namespace

bool all_key_name_chars(std::string_view text) {
    for (char c : text)
        if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

bool all_host_label_chars(std::string_view text) {
    for (char c : text)
        if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

std::string validate_key_name(std::string_view name) {
    std::string_view trimmed = trim_unicode(name);
    // Checked on the trimmed text: at most 64 bytes, no leading dot, only ASCII letters, digits,
    // dot, dash and underscore; "  id_work  " becomes "id_work", while ".hidden" fails.
    if (trimmed.empty() || trimmed.size() > 64 || trimmed[0] == '.' || !all_key_name_chars(trimmed))
        throw Error(std::string(key_name_message));
    return std::string(trimmed);
}

GeneratedKeyPair generate_keypair_blocking(const std::optional<fs::path>& home, const std::string& name,
                                           const std::optional<std::string>& passphrase) {
    if (!home || home->empty()) throw Error("Unable to resolve home directory");
    const fs::path folder = *home / ".ssh";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fs::create_directories(*home, ec);
        // mkdir with 0700 gives the key folder owner-only access. EEXIST is tolerated and the
        // folder is checked again, since the existing entry may not be a directory.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Error("Unable to create ~/.ssh directory");
        if (!fs::is_directory(folder, ec)) throw Error("Unable to create ~/.ssh directory");
    }
    const fs::path private_path = folder / name;
    const fs::path public_path = folder / (name + ".pub");
    // An early check for a clear message; the exclusive create below still catches a name taken in
    // between.
    if (exists_following_links(private_path) || exists_following_links(public_path)) already_exists(name);

    Ed25519 key = generate_ed25519();
    const std::string comment = "brackwen-" + name;

    Bytes public_blob;
    // The public blob is the key type and then the 32-byte key, each as an SSH string, and the
    // fingerprint is taken over these bytes.
    put_string(public_blob, "ssh-ed25519");
    put_string(public_blob, std::span<const std::uint8_t>(key.public_key));
    std::string public_line = openssh_public_key_line("ssh-ed25519", public_blob, comment);
    std::string fingerprint = sha256_fingerprint(public_blob);
    if (fingerprint.empty()) throw Error("Failed to format OpenSSH public key");

    SecretBytes fields;
    fields.bytes.reserve(128);
    put_string(fields.bytes, "ssh-ed25519");
    put_string(fields.bytes, std::span<const std::uint8_t>(key.public_key));
    {
        // Sized once: a grown buffer would leave an unwiped copy of the seed behind.
        SecretBytes both;
        both.bytes.reserve(64);
        both.bytes.assign(key.seed.bytes.begin(), key.seed.bytes.end());
        both.bytes.insert(both.bytes.end(), key.public_key, key.public_key + 32);
        // The third field is the 64-byte seed followed by the public key, the layout OpenSSH uses
        // for Ed25519 private keys.
        put_string(fields.bytes, both.bytes);
    }
    // An empty passphrase writes an unencrypted key, the same as none.
    const bool encrypted = passphrase && !passphrase->empty();
    SecretString private_text;
    try {
        private_text = openssh_private_key_text(public_blob, fields.bytes, comment,
                                                encrypted ? std::optional<std::string_view>(*passphrase) : std::nullopt,
                                                system_random);
    } catch (const KeyWriteFailure& f) {
        if (f.step == KeyWriteStep::encrypt) throw Error("Failed to encrypt private key");
        throw Error(encrypted ? "Failed to encode encrypted key" : "Failed to encode private key");
    }

    switch (write_new_file(private_path, private_text.text, 0600)) {
    case WriteResult::ok: break;
    // already_exists never returns, so this case does not fall into the next.
    case WriteResult::exists: already_exists(name);
    case WriteResult::failed: throw Error("Failed to write private key");
    }
    // The public file gets mode 0644 and a trailing newline after the key line.
    auto public_written = write_new_file(public_path, public_line + "\n", 0644);
    if (public_written != WriteResult::ok) {
        // A private key without its public half would block the name for good.
        ::unlink(private_path.c_str());
        if (public_written == WriteResult::exists) already_exists(name);
        throw Error("Failed to write public key");
    }
    // Paths go through lossy_utf8, so a home path that is not UTF-8 still yields text.
    return {lossy_utf8(private_path.string()), lossy_utf8(public_path.string()), public_line, fingerprint};
}

} // namespace brackwen::vault_tools
