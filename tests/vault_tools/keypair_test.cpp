#include "core/error.hpp"
#include "peers/sshd.hpp"
#include "ssh/private_key.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "vault_tools/keypair.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace brackwen::vault_tools {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::run_process;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;

unsigned mode_of(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 07777;
}

std::string trimmed_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(KeyNameTest, TrimsAndRefusesBadNames) {
    EXPECT_EQ(validate_key_name("  work  "), "work");
    EXPECT_EQ(validate_key_name(std::string(64, 'k')), std::string(64, 'k'));
    EXPECT_EQ(validate_key_name("a.b-c_D9"), "a.b-c_D9");
    for (std::string bad : {std::string(), std::string("   "), std::string(".hidden"), std::string(65, 'k'),
                            std::string("a/b"), std::string("caf\xC3\xA9"), std::string("a b")}) {
        try {
            validate_key_name(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Key name may only contain letters, digits, '.', '-' and '_'");
        }
    }
    EXPECT_TRUE(all_key_name_chars(""));
    EXPECT_TRUE(all_host_label_chars("a-b_c"));
    EXPECT_FALSE(all_host_label_chars("a.b"));
}

class KeyPairTest : public ::testing::Test {
protected:
    TempDir home;
    fs::path ssh() const { return home.path() / ".ssh"; }
};

TEST_F(KeyPairTest, OpenSshReadsPlainAndEncryptedKeys) {
    struct Case {
        std::string name;
        std::optional<std::string> passphrase;
        bool encrypted;
    };
    const std::vector<Case> cases = {
        {"plain", std::nullopt, false},
        {"empty", std::string(), false},
        {"space", std::string(" "), true},
        {"secret", std::string("correct horse"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = generate_keypair_blocking(home.path(), c.name, c.passphrase);
        EXPECT_EQ(pair.private_key_path, (ssh() / c.name).string());
        EXPECT_EQ(pair.public_key_path, (ssh() / (c.name + ".pub")).string());
        EXPECT_EQ(read_file(pair.public_key_path), pair.public_key + "\n");
        EXPECT_TRUE(pair.public_key.starts_with("ssh-ed25519 "));
        EXPECT_TRUE(pair.public_key.ends_with(" brackwen-" + c.name));
        EXPECT_EQ(mode_of(pair.private_key_path), 0600u);
        EXPECT_EQ(mode_of(ssh()), 0700u);

        std::string text = read_file(pair.private_key_path);
        std::istringstream lines(text);
        std::string line;
        std::vector<std::string> all;
        while (std::getline(lines, line)) all.push_back(line);
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
        EXPECT_EQ(all.back(), "-----END OPENSSH PRIVATE KEY-----");
        for (std::size_t i = 1; i + 2 < all.size(); ++i) EXPECT_EQ(all[i].size(), 70u);
        EXPECT_EQ(text.find('\r'), std::string::npos);

        std::vector<std::string> y = {"/usr/bin/ssh-keygen", "-y", "-f", pair.private_key_path};
        if (c.encrypted) y.insert(y.begin() + 2, {"-P", *c.passphrase});
        auto r = run_process(y);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(trimmed_line(r.out), pair.public_key);
        if (c.encrypted) {
            EXPECT_NE(run_process({"/usr/bin/ssh-keygen", "-y", "-P", "wrong", "-f", pair.private_key_path}).exit_code, 0);
            EXPECT_NE(run_process({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", pair.private_key_path}).exit_code, 0);
        }
        auto l = run_process({"/usr/bin/ssh-keygen", "-l", "-f", pair.public_key_path});
        ASSERT_EQ(l.exit_code, 0) << l.err;
        EXPECT_EQ(trimmed_line(l.out), "256 " + pair.fingerprint + " brackwen-" + c.name + " (ED25519)");

        // libssh, which the connect pipeline uses, opens it with the passphrase.
        EXPECT_NO_THROW(ssh::load_private_key(pair.private_key_path,
                                              c.encrypted ? c.passphrase : std::optional<std::string>()));
    }
}

TEST_F(KeyPairTest, ExistingFilesAndFoldersAreRespected) {
    // Missing folders above ~/.ssh are created, ~/.ssh itself 0700.
    fs::path deeper = home.path() / "a" / "b";
    generate_keypair_blocking(deeper, "k", std::nullopt);
    EXPECT_EQ(mode_of(deeper / ".ssh"), 0700u);

    fs::create_directories(ssh());
    write_file(ssh() / "config", "Host x\n");
    write_file(ssh() / "work.pub", "leftover\n");
    fs::create_symlink(home.path() / "nowhere", ssh() / "dangling");
    for (std::string name : {"config", "work", "dangling"}) {
        try {
            generate_keypair_blocking(home.path(), name, std::nullopt);
            ADD_FAILURE() << name;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Key file '" + name + "' already exists in ~/.ssh");
        }
    }
    EXPECT_EQ(read_file(ssh() / "work.pub"), "leftover\n");
    EXPECT_FALSE(fs::exists(ssh() / "work"));
    EXPECT_FALSE(fs::exists(home.path() / "nowhere"));

    try {
        generate_keypair_blocking(std::nullopt, "k", std::nullopt);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Unable to resolve home directory");
    }
    write_file(home.path() / "file", "");
    try {
        generate_keypair_blocking(home.path() / "file", "k", std::nullopt);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Unable to create ~/.ssh directory");
    }
}

TEST_F(KeyPairTest, GeneratedKeyLogsInToSshd) {
    auto pair = generate_keypair_blocking(home.path(), "login", std::nullopt);
    test::TempDir server_dir;
    test::SshdOptions options;
    options.authorized_keys = {pair.private_key_path};
    test::Sshd sshd(server_dir.path(), options);
    auto r = run_process({"/usr/bin/ssh", "-i", pair.private_key_path, "-o", "IdentitiesOnly=yes", "-o",
                          "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-F", "/dev/null", "-p", std::to_string(sshd.port()), test::current_user() + "@127.0.0.1",
                          "echo logged-in"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(trimmed_line(r.out), "logged-in");
}

} // namespace
} // namespace brackwen::vault_tools
