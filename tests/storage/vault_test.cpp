/*
 * Tests the secret vault: secrets sealed under a key reopen only under that key, and each sealing
 * gives a different blob. Short, damaged, missing or non-UTF-8 blobs fail with set messages. The
 * key file is created once with owner-only permissions.
 */
#include "core/error.hpp"
#include "storage/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brackwen::storage {
namespace {

// Builds a key whose every byte equals `fill`, so different fills give different keys.
VaultKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, vault_key_size> bytes{};
    bytes.fill(fill);
    return VaultKey(bytes);
}

// Opens `blob` with password auth and returns the Error's message, or "<opened>" when decryption
// succeeds.
std::string decrypt_failure(const VaultKey& key, std::vector<std::uint8_t> blob) {
    try {
        decrypt_secret(key, AuthType::password, blob);
    } catch (const Error& e) {
        return e.message();
    }
    return "<opened>";
}

TEST(VaultTest, SealsWithAFreshNonceAndOpensUnderTheSameKeyOnly) {
    auto key = key_of(1);
    auto a = encrypt_secret(key, "hunter2 ☃");
    auto b = encrypt_secret(key, "hunter2 ☃");
    EXPECT_NE(a, b);
    // A blob is 28 bytes longer than the UTF-8 plaintext; "hunter2 ☃" is 11 bytes, so this expects
    // 39.
    EXPECT_EQ(a.size(), 12 + std::string("hunter2 ☃").size() + 16);
    EXPECT_EQ(decrypt_secret(key, AuthType::password, a), "hunter2 ☃");
    // Key auth opens the same blob as password auth.
    EXPECT_EQ(decrypt_secret(key, AuthType::key, b), "hunter2 ☃");
    // `rfind(prefix, 0) == 0` checks that the message starts with "Decrypt failed: ".
    EXPECT_EQ(decrypt_failure(key_of(2), a).rfind("Decrypt failed: ", 0), 0u);
}

TEST(VaultTest, DamagedOrMissingBlobs) {
    auto key = key_of(1);
    EXPECT_EQ(decrypt_secret(key, AuthType::password, std::nullopt), std::nullopt);
    EXPECT_EQ(decrypt_failure(key, std::vector<std::uint8_t>(5)), "Encrypted secret blob too short");
    // Lengths from 12 upward pass the length check and fail in decryption; 28 is the size an empty
    // secret's blob would have.
    for (std::size_t n : {12u, 20u, 27u, 28u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(decrypt_failure(key, std::vector<std::uint8_t>(n)).rfind("Decrypt failed: ", 0), 0u);
    }
    auto blob = encrypt_secret(key, "secret");
    // Flipping one bit of a byte after the first 12 must make opening fail rather than return
    // altered text.
    blob[14] ^= 1;
    EXPECT_EQ(decrypt_failure(key, blob).rfind("Decrypt failed: ", 0), 0u);
    // Interactive hosts never receive stored secrets, whatever the blob holds.
    EXPECT_EQ(decrypt_secret(key, AuthType::interactive, std::vector<std::uint8_t>(3)), std::nullopt);
}

TEST(VaultTest, RefusesPlaintextThatIsNotUtf8) {
    auto key = key_of(1);
    // Sealing accepts any bytes; the UTF-8 check happens only when opening.
    auto blob = encrypt_secret(key, std::string("\xff\xfe", 2));
    EXPECT_EQ(decrypt_failure(key, blob), "Decrypted secret is not valid UTF-8");
}

TEST(VaultTest, KeyFileIsCreatedOnceWithOwnerOnlyMode) {
    testing::TempDir dir;
    EXPECT_FALSE(read_vault_key(dir.path()));
    auto created = create_vault_key(dir.path());
    struct stat st{};
    ASSERT_EQ(::stat((dir / "vault.key").c_str(), &st), 0);
    // The key file must be readable and writable by its owner only, and hold 32 bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto read = read_vault_key(dir.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(std::memcmp(read->data(), created.data(), vault_key_size), 0);

    // A second creation never replaces the key and leaves no temporary behind.
    const auto before = testing::read_file(dir / "vault.key");
    // Creating a key where one already exists throws, and the later checks show the file is
    // unchanged and the directory holds nothing else.
    EXPECT_THROW(create_vault_key(dir.path()), Error);
    EXPECT_EQ(testing::read_file(dir / "vault.key"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
} // namespace brackwen::storage
