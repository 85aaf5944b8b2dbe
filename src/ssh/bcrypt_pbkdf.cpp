/*
 * Derives key bytes from a passphrase and salt with Blowfish's costly key schedule. For each
 * output block, numbered from 1, the salt and the big-endian block number are hashed with SHA-512,
 * bcrypt_hash turns that and the hashed passphrase into 32 bytes, and each further round hashes
 * the last result again and XORs it into the block. The blocks' bytes are spread over the key with
 * a stride, and every buffer holding secret material is wiped with OPENSSL_cleanse before it goes.
 */
#include "ssh/bcrypt_pbkdf.hpp"

#include "core/openssl_handles.hpp"
#include "ssh/blowfish_pi.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace brackwen::ssh {

namespace {

// Blowfish state: 18 subkeys and the S-boxes, both filled from blowfish_pi_words before any
// expansion.
struct Blowfish {
    std::array<std::uint32_t, 18> p;
    std::array<std::uint32_t, 1024> s; // four S-boxes of 256 words

    Blowfish() {
        std::copy_n(blowfish_pi_words.begin(), 18, p.begin());
        std::copy_n(blowfish_pi_words.begin() + 18, 1024, s.begin());
    }
    // Wipes the keyed state, which is derived from the passphrase.
    ~Blowfish() { OPENSSL_cleanse(this, sizeof *this); }

    // Blowfish's round function: one S-box lookup for each byte of x, the highest byte into the
    // first box.
    std::uint32_t f(std::uint32_t x) const {
        return ((s[x >> 24] + s[256 + ((x >> 16) & 0xff)]) ^ s[512 + ((x >> 8) & 0xff)]) + s[768 + (x & 0xff)];
    }

    // Sixteen rounds, two per loop turn, with p[0] and p[17] as the outer whitening; the halves
    // come out swapped.
    void encipher(std::uint32_t& left, std::uint32_t& right) const {
        std::uint32_t l = left ^ p[0], r = right;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        left = r ^ p[17];
        right = l;
    }

    // The next four bytes of `data` as a big-endian word, wrapping around.
    static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& at) {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            // Wrapping lets a short key fill all 18 subkeys: a 64-byte key gives 16 words, so the
            // 17th word starts again at its first byte.
            if (at >= data.size()) at = 0;
            w = (w << 8) | data[at++];
        }
        return w;
    }

    // Eksblowfish's keyed expansion; with empty `data` it is expand0state.
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
        std::size_t j = 0;
        // The key is XORed into the subkeys first; j then restarts at 0 for the data.
        for (auto& word : p) word ^= stream_word(key, j);
        j = 0;
        // l and r carry over from block to block: each pair written is the encryption of the
        // previous pair, mixed with the data when there is any.
        std::uint32_t l = 0, r = 0;
        auto next = [&](std::uint32_t& a, std::uint32_t& b) {
            if (!data.empty()) {
                l ^= stream_word(data, j);
                r ^= stream_word(data, j);
            }
            encipher(l, r);
            a = l;
            b = r;
        };
        // The subkeys are rewritten before the S-boxes, so the S-box pass already enciphers with
        // the new subkeys.
        for (std::size_t i = 0; i < p.size(); i += 2) next(p[i], p[i + 1]);
        for (std::size_t i = 0; i < s.size(); i += 2) next(s[i], s[i + 1]);
    }
};

// bcrypt_hash's output: eight 32-bit words.
constexpr std::size_t hash_size = 32;

void sha512(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t (&out)[64]) {
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
    if (!ok) std::abort(); // a SHA-512 that cannot run leaves nothing sound to do
}

// One expansion with both inputs, then 64 rounds expanding alternately with the salt and the
// passphrase.
void bcrypt_hash(const std::uint8_t (&sha2pass)[64], const std::uint8_t (&sha2salt)[64], std::uint8_t (&out)[hash_size]) {
    static constexpr char magic[] = "OxychromaticBlowfishSwatDynamite";
    Blowfish bf;
    bf.expand(sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        bf.expand({}, sha2salt);
        bf.expand({}, sha2pass);
    }
    std::uint32_t cdata[8];
    std::size_t j = 0;
    // The magic text's 32 bytes, without its terminating zero, read as eight big-endian words.
    std::span<const std::uint8_t> magic_bytes(reinterpret_cast<const std::uint8_t*>(magic), 32);
    for (auto& w : cdata) w = Blowfish::stream_word(magic_bytes, j);
    // The eight words, as four pairs, are each enciphered 64 times.
    for (int i = 0; i < 64; ++i)
        for (int b = 0; b < 8; b += 2) bf.encipher(cdata[b], cdata[b + 1]);
    // Each word is stored lowest byte first, the reverse of how the words were read.
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
        out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
        out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
    }
    OPENSSL_cleanse(cdata, sizeof cdata);
}

} // namespace

bool bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, std::span<std::uint8_t> key,
                  unsigned rounds) {
    // The stride is the block count, so with at most 32 blocks of 32 bytes the longest output is
    // 1,024 bytes.
    if (rounds < 1 || key.empty() || key.size() > hash_size * hash_size) return false;
    // stride is the number of 32-byte blocks, rounded up, and amount the bytes each block gives: a
    // 48-byte key has stride 2 and amount 24, so block 1 fills the even bytes and block 2 the odd
    // ones.
    const std::size_t stride = (key.size() + hash_size - 1) / hash_size;
    std::size_t amount = (key.size() + stride - 1) / stride;

    std::uint8_t sha2pass[64], sha2salt[64], tmp[hash_size], out[hash_size];
    // The passphrase is hashed once; only the salt hash changes per block and per round.
    sha512({reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()}, {}, sha2pass);

    std::size_t left = key.size();
    for (std::uint32_t count = 1; left > 0; ++count) {
        const std::uint8_t count_bytes[4] = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                                             static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        sha512(salt, count_bytes, sha2salt);

        bcrypt_hash(sha2pass, sha2salt, tmp);
        std::memcpy(out, tmp, hash_size);
        for (unsigned r = 1; r < rounds; ++r) {
            // Each further round feeds the previous bcrypt output through SHA-512 as the new salt
            // hash.
            sha512(tmp, {}, sha2salt);
            bcrypt_hash(sha2pass, sha2salt, tmp);
            for (std::size_t i = 0; i < hash_size; ++i) out[i] ^= tmp[i];
        }
        // Interleaved: output byte i of this block lands at i * stride + (count - 1).
        amount = std::min(amount, left);
        std::size_t i = 0;
        for (; i < amount; ++i) {
            std::size_t dest = i * stride + (count - 1);
            // Late blocks can point past the end: a 67-byte key has stride 3 and amount 23, and
            // block 2's 23rd byte would land at 67, so it gives only 22.
            if (dest >= key.size()) break;
            key[dest] = out[i];
        }
        // left drops by what was written, so the loop ends once every byte is filled.
        left -= i;
    }
    OPENSSL_cleanse(sha2pass, sizeof sha2pass);
    OPENSSL_cleanse(sha2salt, sizeof sha2salt);
    OPENSSL_cleanse(tmp, sizeof tmp);
    OPENSSL_cleanse(out, sizeof out);
    return true;
}

} // namespace brackwen::ssh
