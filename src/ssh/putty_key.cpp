#include "ssh/putty_key.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/openssl_handles.hpp"
#include "ssh/openssh_key.hpp"
#include "ssh/wire.hpp"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brackwen::ssh {
namespace {

// Key material: wiped when it goes. Sized up front where it grows, so no
// reallocation leaves an unwiped copy behind.
struct Secret {
    Bytes bytes;
    Secret() = default;
    explicit Secret(std::size_t n) : bytes(n) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::uint8_t* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
};

constexpr std::string_view damaged = "The PuTTY key file is damaged";
constexpr std::string_view mac_mismatch = "The PuTTY key file's MAC does not match: the file is damaged or was altered";

// Argon2 costs beyond these are refused: a hostile file must not exhaust memory or time.
constexpr std::uint32_t max_argon2_memory_kib = 1u << 20;
constexpr std::uint32_t max_argon2_passes = 1000;
constexpr std::uint32_t max_argon2_lanes = 64;
constexpr std::size_t max_blob_lines = 1024;

Error damaged_because(std::string_view why) { return Error(format("{}: {}", damaged, why)); }

// The text format: "Key: value" lines in a fixed order, with base64 blocks.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    std::string_view field(std::string_view key) {
        auto line = next();
        if (!line) throw damaged_because(format("the file ends before \"{}\"", key));
        auto colon = line->find(": ");
        if (colon == std::string_view::npos || line->substr(0, colon) != key)
            throw damaged_because(format("expected \"{}\"", key));
        return line->substr(colon + 2);
    }

    bool next_is(std::string_view key) const {
        Lines probe = *this;
        auto line = probe.next();
        return line && line->starts_with(std::string(key) + ": ");
    }

    std::uint32_t number(std::string_view key, std::uint32_t max) {
        auto value = field(key);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc{} || end != value.data() + value.size() || value.empty())
            throw damaged_because(format("\"{}\" is not a number", key));
        if (n > max) throw damaged_because(format("\"{}\" is out of range", key));
        return n;
    }

    // A "...-Lines: N" block of base64 text.
    void blob(std::string_view key, Bytes& out) {
        auto count = number(key, max_blob_lines);
        std::string joined;
        joined.reserve(text_.size() - std::min(pos_, text_.size())); // never regrown: it may be key text
        for (std::uint32_t i = 0; i < count; ++i) {
            auto line = next();
            if (!line) throw damaged_because(format("the file ends inside \"{}\"", key));
            joined += *line;
        }
        decode_base64(joined, out, key);
        OPENSSL_cleanse(joined.data(), joined.size());
    }

    bool at_end() {
        while (auto line = next())
            if (!line->empty()) return false;
        return true;
    }

private:
    std::optional<std::string_view> next() {
        if (pos_ >= text_.size()) return std::nullopt;
        auto end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        auto line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

    static int base64_value(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    static void decode_base64(std::string_view in, Bytes& out, std::string_view key) {
        if (in.size() % 4 != 0) throw damaged_because(format("\"{}\" is not base64", key));
        out.assign(in.size() / 4 * 3, 0);
        std::size_t n = 0;
        for (std::size_t i = 0; i < in.size(); i += 4) {
            int v[4];
            int pad = 0;
            for (int k = 0; k < 4; ++k) {
                char c = in[i + k];
                bool last_group = i + 4 == in.size();
                if (c == '=' && last_group && k >= 2 && (k == 3 || in[i + 3] == '=')) {
                    v[k] = 0;
                    ++pad;
                    continue;
                }
                v[k] = base64_value(c);
                if (v[k] < 0 || pad > 0) throw damaged_because(format("\"{}\" is not base64", key));
            }
            std::uint32_t group = (std::uint32_t(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
            out[n++] = static_cast<std::uint8_t>(group >> 16);
            if (pad < 2) out[n++] = static_cast<std::uint8_t>(group >> 8);
            if (pad < 1) out[n++] = static_cast<std::uint8_t>(group);
            OPENSSL_cleanse(&group, sizeof group);
        }
        out.resize(n);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

Bytes decode_hex(std::string_view hex, std::string_view key) {
    if (hex.size() % 2 != 0) throw damaged_because(format("\"{}\" is not hexadecimal", key));
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t b = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc{} || end != hex.data() + i + 2)
            throw damaged_because(format("\"{}\" is not hexadecimal", key));
        out.push_back(b);
    }
    return out;
}

[[noreturn]] void key_field_cut_short() { throw damaged_because("a key field is cut short"); }

Bytes string_of(std::string_view s) {
    Bytes out;
    put_string(out, s);
    return out;
}

using Bn = openssl::SecretBignum;

// An SSH mpint as a BIGNUM; negative numbers are not key material.
Bn to_bn(std::string_view mpint) {
    if (!mpint.empty() && (static_cast<unsigned char>(mpint[0]) & 0x80)) throw damaged_because("a key number is negative");
    Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(mpint.data()), static_cast<int>(mpint.size()), nullptr));
    if (!bn) throw Error("Out of memory");
    return bn;
}

int curve_nid(std::string_view curve) {
    if (curve == "nistp256") return NID_X9_62_prime256v1;
    if (curve == "nistp384") return NID_secp384r1;
    if (curve == "nistp521") return NID_secp521r1;
    return NID_undef;
}

// The private section of an OpenSSH key (after the check words), built from
// the .ppk's public and private blobs. Throws when the private half does not
// belong to the public half: that is how a wrong passphrase shows itself
// apart from a damaged MAC.
void openssh_private_fields(std::string_view algorithm, const Bytes& public_blob, const Bytes& private_blob,
                            Bytes& out) {
    WireReader pub(public_blob, key_field_cut_short);
    WireReader priv(private_blob, key_field_cut_short);
    if (pub.text() != algorithm) throw damaged_because("the public key does not match the file's key type");
    Bn check;
    if (algorithm == "ssh-ed25519") {
        auto pk = pub.text();
        auto seed = priv.text();
        if (pk.size() != 32 || seed.size() != 32) throw damaged_because("an Ed25519 key has the wrong length");
        openssl::Pkey key(EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
        std::array<unsigned char, 32> derived{};
        std::size_t len = derived.size();
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &len) != 1 || len != 32 ||
            CRYPTO_memcmp(derived.data(), pk.data(), 32) != 0)
            throw damaged_because("the private key does not match the public key");
        put_string(out, algorithm);
        put_string(out, pk);
        put_u32(out, 64);
        out.insert(out.end(), seed.begin(), seed.end());
        out.insert(out.end(), pk.begin(), pk.end());
    } else if (algorithm == "ssh-rsa") {
        auto e = pub.text();
        auto n = pub.text();
        auto d = priv.text();
        auto p = priv.text();
        auto q = priv.text();
        auto iqmp = priv.text();
        Bn bn_n = to_bn(n), bn_p = to_bn(p), bn_q = to_bn(q), product(BN_new());
        openssl::BignumContext ctx(BN_CTX_new());
        if (!product || !ctx || BN_mul(product.get(), bn_p.get(), bn_q.get(), ctx.get()) != 1 ||
            BN_cmp(product.get(), bn_n.get()) != 0 || BN_is_zero(bn_n.get()))
            throw damaged_because("the private key does not match the public key");
        put_string(out, algorithm);
        for (auto part : {n, e, d, iqmp, p, q}) put_string(out, part);
    } else if (algorithm.starts_with("ecdsa-sha2-")) {
        auto curve = pub.text();
        auto point = pub.text();
        auto d = priv.text();
        int nid = curve_nid(curve);
        if (nid == NID_undef || algorithm != "ecdsa-sha2-" + std::string(curve))
            throw damaged_because("unknown ECDSA curve");
        openssl::EcGroup group(EC_GROUP_new_by_curve_name(nid));
        openssl::EcPoint derived(group ? EC_POINT_new(group.get()) : nullptr);
        openssl::EcPoint given(group ? EC_POINT_new(group.get()) : nullptr);
        Bn scalar = to_bn(d);
        bool ok = group && derived && given &&
                  EC_POINT_oct2point(group.get(), given.get(), reinterpret_cast<const unsigned char*>(point.data()),
                                     point.size(), nullptr) == 1 &&
                  EC_POINT_mul(group.get(), derived.get(), scalar.get(), nullptr, nullptr, nullptr) == 1 &&
                  EC_POINT_cmp(group.get(), derived.get(), given.get(), nullptr) == 0;
        if (!ok) throw damaged_because("the private key does not match the public key");
        put_string(out, algorithm);
        put_string(out, curve);
        put_string(out, point);
        put_string(out, d);
    } else {
        throw Error("Unsupported key type in PuTTY key file");
    }
    if (!pub.done()) throw damaged_because("the public key has trailing data");
    // The private blob may carry cipher padding after its fields.
}

// An unencrypted "openssh-key-v1" text that libssh imports, from the same
// writer that key generation uses.
SecretString openssh_key_text(std::string_view algorithm, const Bytes& public_blob, const Bytes& private_blob) {
    Secret fields;
    fields.bytes.reserve(private_blob.size() + public_blob.size() * 2 + 256);
    openssh_private_fields(algorithm, public_blob, private_blob, fields.bytes);
    try {
        return openssh_private_key_text(public_blob, fields.bytes, {}, std::nullopt, system_random);
    } catch (const KeyWriteFailure&) {
        throw Error("The key from the PuTTY key file could not be encoded");
    }
}

struct CipherKeys {
    Secret key{32};
    Secret iv{16};
    Secret mac_key;
};

// Version 3: Argon2 gives the cipher key, the IV and the MAC key in one run.
void derive_v3(Lines& lines, const std::string& passphrase, CipherKeys& keys) {
    auto kdf = lines.field("Key-Derivation");
    argon2_type type;
    if (kdf == "Argon2id")
        type = Argon2_id;
    else if (kdf == "Argon2i")
        type = Argon2_i;
    else if (kdf == "Argon2d")
        type = Argon2_d;
    else
        throw damaged_because("unknown key derivation");
    auto memory = lines.number("Argon2-Memory", max_argon2_memory_kib);
    auto passes = lines.number("Argon2-Passes", max_argon2_passes);
    auto lanes = lines.number("Argon2-Parallelism", max_argon2_lanes);
    auto salt = decode_hex(lines.field("Argon2-Salt"), "Argon2-Salt");
    Secret out(80);
    int rc = argon2_hash(passes, memory, lanes, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                         out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) throw damaged_because(format("Argon2 refused its parameters ({})", argon2_error_message(rc)));
    std::memcpy(keys.key.data(), out.data(), 32);
    std::memcpy(keys.iv.data(), out.data() + 32, 16);
    keys.mac_key.bytes.assign(out.bytes.begin() + 48, out.bytes.end());
}

void sha1_of(std::initializer_list<std::string_view> parts, std::uint8_t* digest) {
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw Error("SHA-1 is not available");
    for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
}

// Version 2: SHA-1 of a counter and the passphrase, IV zero; the MAC key is
// SHA-1 of a fixed prefix and the passphrase (empty when not encrypted).
void derive_v2(const std::string& passphrase, bool encrypted, CipherKeys& keys) {
    if (encrypted) {
        Secret digest(40);
        sha1_of({std::string_view("\0\0\0\0", 4), passphrase}, digest.data());
        sha1_of({std::string_view("\0\0\0\1", 4), passphrase}, digest.data() + 20);
        std::memcpy(keys.key.data(), digest.data(), 32);
    }
    keys.mac_key.bytes.assign(20, 0);
    sha1_of({"putty-private-key-file-mac-key", passphrase}, keys.mac_key.data());
}

void decrypt_in_place(Bytes& data, CipherKeys& keys) {
    if (data.empty() || data.size() % 16 != 0) throw damaged_because("the private lines are not whole cipher blocks");
    openssl::CipherContext ctx(EVP_CIPHER_CTX_new());
    Secret plain(data.size() + 16);
    int n = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
    if (!ok || static_cast<std::size_t>(n + tail) != data.size()) throw Error("AES-256-CBC decryption failed");
    std::memcpy(data.data(), plain.data(), data.size());
}

bool supported_algorithm(std::string_view algorithm) {
    for (auto name : {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"})
        if (algorithm == name) return true;
    return false;
}

// The file's word for its key type, when it is a plain name.
std::string printable(std::string_view name) {
    bool plain = !name.empty() && name.size() <= 64;
    for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '@' || c == '.');
    return plain ? std::string(name) : std::string("(unreadable name)");
}

} // namespace

PrivateKey load_putty_key(std::string_view text, const std::optional<std::string>& passphrase) {
    Lines lines(text);
    auto header = text.substr(0, text.find(':'));
    int version = header == "PuTTY-User-Key-File-3" ? 3 : header == "PuTTY-User-Key-File-2" ? 2 : 0;
    if (version == 0) throw Error("Only PuTTY key files of versions 2 and 3 are supported");
    std::string algorithm(lines.field(header));
    if (!supported_algorithm(algorithm)) throw Error(format("Unsupported key type in PuTTY key file: {}", printable(algorithm)));
    std::string encryption(lines.field("Encryption"));
    if (encryption != "none" && encryption != "aes256-cbc") throw damaged_because("unknown encryption");
    bool encrypted = encryption == "aes256-cbc";
    std::string comment(lines.field("Comment"));
    Bytes public_blob;
    lines.blob("Public-Lines", public_blob);

    if (encrypted && !passphrase) throw Error(std::string(missing_passphrase_text));
    const std::string none;
    const std::string& secret = encrypted ? *passphrase : none;
    CipherKeys keys;
    if (version == 3 && encrypted) derive_v3(lines, secret, keys);
    if (version == 2) derive_v2(secret, encrypted, keys);

    Secret private_blob;
    lines.blob("Private-Lines", private_blob.bytes);
    auto mac = decode_hex(lines.field("Private-MAC"), "Private-MAC");
    if (!lines.at_end()) throw damaged_because("unexpected text after \"Private-MAC\"");
    if (encrypted) decrypt_in_place(private_blob.bytes, keys);

    // The MAC covers the decrypted private blob, padding and all.
    Bytes signed_data;
    for (auto& part : {string_of(algorithm), string_of(encryption), string_of(comment)})
        signed_data.insert(signed_data.end(), part.begin(), part.end());
    put_string(signed_data, public_blob);
    Secret covered;
    covered.bytes.reserve(signed_data.size() + private_blob.size() + 4);
    covered.bytes = signed_data;
    put_string(covered.bytes, private_blob.bytes);
    std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
    unsigned int computed_len = 0;
    const EVP_MD* md = version == 3 ? EVP_sha256() : EVP_sha1();
    static const unsigned char empty_key = 0;
    const void* mac_key = keys.mac_key.size() ? keys.mac_key.data() : &empty_key;
    if (!HMAC(md, mac_key, static_cast<int>(keys.mac_key.size()), covered.data(), covered.size(), computed.data(),
              &computed_len))
        throw Error("HMAC is not available");
    bool mac_ok = mac.size() == computed_len && CRYPTO_memcmp(mac.data(), computed.data(), computed_len) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());

    if (!mac_ok) {
        if (!encrypted) throw Error(std::string(mac_mismatch));
        // A key that still fits its public half was decrypted right: then the MAC itself was changed.
        try {
            openssh_key_text(algorithm, public_blob, private_blob.bytes);
        } catch (const Error&) {
            throw Error(std::string(wrong_passphrase_text));
        }
        throw Error(std::string(mac_mismatch));
    }

    auto openssh = openssh_key_text(algorithm, public_blob, private_blob.bytes);
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(openssh.text.c_str(), nullptr, nullptr, nullptr, &key);
    PrivateKey owned(key);
    if (rc != SSH_OK || !owned) throw Error("libssh could not use the key from the PuTTY key file");
    return owned;
}

} // namespace brackwen::ssh
