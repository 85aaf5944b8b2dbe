#include "core/error.hpp"
#include "core/openssl_handles.hpp"
#include "ssh/bcrypt_pbkdf.hpp"
#include "ssh/openssh_key.hpp"
#include "ssh/private_key.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace brackwen::ssh {
namespace {

using brackwen::testing::run_process;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes from_hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string trimmed_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(BcryptPbkdfTest, MatchesPythonBcryptVectors) {
    struct Case {
        std::string passphrase, salt_hex;
        std::size_t length;
        unsigned rounds;
    };
    const std::vector<Case> cases = {
        {"pass", "73616c74", 48, 32}, {"password", std::string(32, '0'), 100, 2},
        {" ", "01", 1, 1},            {"\xC3\xA9t\xC3\xA9", "00112233445566778899aabbccddeeff", 64, 16},
        {"long passphrase that is longer than one block of sixty-four bytes, surely", "ff", 33, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase);
        std::string script = "import bcrypt,sys,warnings\nwarnings.simplefilter('ignore')\n"
                             "print(bcrypt.kdf(password=sys.argv[1].encode(), salt=bytes.fromhex(sys.argv[2]), "
                             "desired_key_bytes=int(sys.argv[3]), rounds=int(sys.argv[4])).hex())";
        auto r = run_process({"/usr/bin/python3", "-c", script, c.passphrase, c.salt_hex, std::to_string(c.length),
                              std::to_string(c.rounds)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        Bytes salt = from_hex(c.salt_hex);
        Bytes out(c.length);
        ASSERT_TRUE(bcrypt_pbkdf(c.passphrase, salt, out, c.rounds));
        EXPECT_EQ(hex(out), trimmed_line(r.out));
    }
    Bytes out(8);
    EXPECT_FALSE(bcrypt_pbkdf("p", {}, out, 0));
}

// One Ed25519 key as the writer takes it: the public blob and the private fields.
struct Ed25519Fields {
    Bytes public_blob;
    SecretBytes fields;
};

Ed25519Fields make_ed25519() {
    openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::uint8_t pub[32], seed[32];
    std::size_t pub_len = 32, seed_len = 32;
    EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) == 1 &&
                EVP_PKEY_get_raw_private_key(key.get(), seed, &seed_len) == 1);
    Ed25519Fields out;
    put_string(out.public_blob, "ssh-ed25519");
    put_string(out.public_blob, std::span<const std::uint8_t>(pub));
    out.fields.bytes.reserve(128);
    put_string(out.fields.bytes, "ssh-ed25519");
    put_string(out.fields.bytes, std::span<const std::uint8_t>(pub));
    put_u32(out.fields.bytes, 64);
    out.fields.bytes.insert(out.fields.bytes.end(), seed, seed + 32);
    out.fields.bytes.insert(out.fields.bytes.end(), pub, pub + 32);
    return out;
}

std::string public_base64(ssh_key key) {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string out = b64 ? b64 : "";
    ssh_string_free_char(b64);
    return out;
}

// The writer's text, read back by libssh (the reader of key logins), with
// every passphrase it is given.
TEST(OpenSshKeyWriterTest, LibsshReadsWhatItWrites) {
    auto key = make_ed25519();
    struct Case {
        const char* name;
        std::optional<std::string_view> written_with;
        std::optional<std::string> read_with;
        std::string error; // empty: reads the key
    };
    const std::vector<Case> cases = {
        {"plain", std::nullopt, std::nullopt, ""},
        {"empty passphrase writes a plain key", std::string_view(), std::nullopt, ""},
        {"encrypted", "correct horse", "correct horse", ""},
        {"encrypted, wrong passphrase", "correct horse", "correct horsE", std::string(wrong_passphrase_text)},
        {"encrypted, no passphrase", "correct horse", std::nullopt, std::string(missing_passphrase_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = openssh_private_key_text(key.public_blob, key.fields.bytes, "comment", c.written_with,
                                             system_random, 4);
        try {
            auto read = decode_private_key(text.text, c.read_with);
            EXPECT_TRUE(c.error.empty()) << "read";
            EXPECT_EQ(public_base64(read.get()), base64(key.public_blob));
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// Without good randomness there is no encrypted key: a zero salt or known
// check words would weaken it silently.
TEST(OpenSshKeyWriterTest, FailingRandomSourceRefusesOnlyEncryption) {
    auto key = make_ed25519();
    int calls = 0;
    RandomSource failing = [&](std::span<std::uint8_t>) {
        ++calls;
        return false;
    };
    try {
        openssh_private_key_text(key.public_blob, key.fields.bytes, "c", std::string_view("pass"), failing, 4);
        ADD_FAILURE() << "wrote an encrypted key";
    } catch (const KeyWriteFailure& f) {
        EXPECT_EQ(f.step, KeyWriteStep::encrypt);
    }
    EXPECT_EQ(calls, 1);
    auto plain = openssh_private_key_text(key.public_blob, key.fields.bytes, "c", std::nullopt, failing, 4);
    EXPECT_TRUE(plain.text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(calls, 1) << "a plain key needs no randomness";
}

} // namespace
} // namespace brackwen::ssh
