#include "ssh/openssh_key.hpp"

#include "core/openssl_handles.hpp"
#include "ssh/bcrypt_pbkdf.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace brackwen::ssh {

SecretBytes::~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}
SecretString::~SecretString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

bool system_random(std::span<std::uint8_t> out) {
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}


std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

bool aes256_ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, Bytes& data) {
    openssl::CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
           EVP_EncryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), data.data() + n, &tail) == 1 && n + tail == static_cast<int>(data.size());
}

} // namespace

SecretString openssh_private_key_text(std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> private_fields, std::string_view comment,
                                      std::optional<std::string_view> passphrase, const RandomSource& random,
                                      unsigned rounds) {
    const bool encrypted = passphrase && !passphrase->empty();
    const std::size_t block = encrypted ? 16 : 8;

    std::uint8_t check[4] = {0x42, 0x52, 0x4b, 0x57};
    if (encrypted && !random(check)) throw KeyWriteFailure{KeyWriteStep::encrypt};
    SecretBytes section;
    section.bytes.reserve(private_fields.size() + comment.size() + 64);
    section.bytes.insert(section.bytes.end(), check, check + 4);
    section.bytes.insert(section.bytes.end(), check, check + 4);
    section.bytes.insert(section.bytes.end(), private_fields.begin(), private_fields.end());
    put_string(section.bytes, comment);
    for (std::uint8_t pad = 1; section.bytes.size() % block != 0; ++pad) section.bytes.push_back(pad);

    Bytes kdf_options;
    if (encrypted) {
        std::uint8_t salt[16];
        if (!random(salt)) throw KeyWriteFailure{KeyWriteStep::encrypt};
        SecretBytes key_iv(48);
        if (!bcrypt_pbkdf(*passphrase, salt, key_iv.bytes, rounds)) throw KeyWriteFailure{KeyWriteStep::encrypt};
        std::span<const std::uint8_t> all(key_iv.bytes);
        if (!aes256_ctr(all.subspan(0, 32), all.subspan(32, 16), section.bytes))
            throw KeyWriteFailure{KeyWriteStep::encrypt};
        put_string(kdf_options, std::span<const std::uint8_t>(salt));
        put_u32(kdf_options, rounds);
    }

    SecretBytes whole;
    whole.bytes.reserve(section.bytes.size() + public_blob.size() + 128);
    static constexpr char magic[] = "openssh-key-v1";
    // With its NUL; byte by byte, as g++ 12 misreads an insert into the reserved vector.
    for (char c : magic) whole.bytes.push_back(static_cast<std::uint8_t>(c));
    put_string(whole.bytes, encrypted ? "aes256-ctr" : "none");
    put_string(whole.bytes, encrypted ? "bcrypt" : "none");
    put_string(whole.bytes, kdf_options);
    put_u32(whole.bytes, 1);
    put_string(whole.bytes, public_blob);
    put_string(whole.bytes, section.bytes);

    SecretString b64;
    b64.text = base64(whole.bytes);
    SecretString out;
    out.text.reserve(b64.text.size() + b64.text.size() / 70 + 80);
    out.text += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.text.size(); i += 70) {
        out.text.append(b64.text, i, 70);
        out.text += '\n';
    }
    out.text += "-----END OPENSSH PRIVATE KEY-----\n";
    return out;
}

std::string openssh_public_key_line(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                    std::string_view comment) {
    std::string line(algorithm);
    line += ' ';
    line += base64(public_blob);
    line += ' ';
    line += comment;
    return line;
}

std::string sha256_fingerprint(std::span<const std::uint8_t> public_blob) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(public_blob.data(), public_blob.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
    std::string b64 = base64(std::span<const std::uint8_t>(digest, n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

} // namespace brackwen::ssh
