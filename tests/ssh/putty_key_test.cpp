#include "ssh/private_key.hpp"
#include "ssh/ssh_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brackwen::test {
namespace {

namespace fs = std::filesystem;

bool have_puttygen() { return have_program("/usr/bin/puttygen"); }

// puttygen's .ppk of an ssh-keygen key; `params` goes to --ppk-param.
fs::path make_ppk(const fs::path& key, const std::string& name, const std::string& passphrase,
                  const std::string& params) {
    auto out = key.parent_path() / name;
    std::string pass_arg;
    if (!passphrase.empty()) {
        auto pass_file = key.parent_path() / (name + ".pass");
        std::ofstream(pass_file) << passphrase << "\n";
        pass_arg = " --new-passphrase " + shell_quote(pass_file.string());
    }
    run_command("puttygen " + shell_quote(key.string()) + " -O private -o " + shell_quote(out.string()) + pass_arg +
                " --ppk-param " + shell_quote(params));
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string public_base64(ssh_key key) {
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &b64), SSH_OK);
    std::string out = b64 ? b64 : "";
    ssh_string_free_char(b64);
    return out;
}

// The second field of an OpenSSH .pub line.
std::string pub_file_base64(const fs::path& key) {
    std::istringstream in(read_text(key.string() + ".pub"));
    std::string type, b64;
    in >> type >> b64;
    return b64;
}

class PuttyKey : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        ASSERT_TRUE(have_puttygen()) << "puttygen is not installed";
    }
};

TEST_F(PuttyKey, PuttygenKeysLogInThroughThePipeline) {
    auto keys = dir_.path() / "keys";
    fs::create_directories(keys);
    struct Source {
        std::string name;
        std::string type;
        int bits;
    };
    std::vector<Source> sources = {{"ed", "ed25519", 0},  {"rsa", "rsa", 2048},      {"p256", "ecdsa", 256},
                                   {"p384", "ecdsa", 384}, {"p521", "ecdsa", 521}};
    std::vector<fs::path> originals;
    for (const auto& s : sources) {
        auto path = keys / s.name;
        run_command("ssh-keygen -q -t " + s.type + (s.bits ? " -b " + std::to_string(s.bits) : "") +
                    " -N '' -C test -f " + shell_quote(path.string()));
        originals.push_back(path);
    }
    Sshd server(dir_.path() / "s", {.authorized_keys = originals});
    pin(server);

    struct Case {
        std::size_t source;
        std::string params;
        std::string passphrase;
    };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < sources.size(); ++i)
        for (std::string version : {"version=2", "version=3"})
            for (std::string passphrase : {"", "correct horse"})
                cases.push_back({i, version + (version == "version=3" ? ",passes=2" : ""), passphrase});
    cases.push_back({0, "version=3,kdf=argon2i,passes=2", "correct horse"});
    cases.push_back({0, "version=3,kdf=argon2d,passes=2,memory=1024,parallelism=2", "correct horse"});

    int n = 0;
    for (const auto& c : cases) {
        auto name = sources[c.source].name + "-" + std::to_string(n++) + ".ppk";
        SCOPED_TRACE(name + " " + c.params + (c.passphrase.empty() ? "" : " encrypted"));
        auto ppk = make_ppk(originals[c.source], name, c.passphrase, c.params);
        std::optional<std::string> passphrase;
        if (!c.passphrase.empty()) passphrase = c.passphrase;

        auto key = ssh::load_private_key(ppk.string(), passphrase);
        ASSERT_TRUE(key);
        EXPECT_TRUE(ssh_key_is_private(key.get()));
        EXPECT_EQ(public_base64(key.get()), pub_file_base64(originals[c.source]));

        auto p = endpoint(server, AuthType::key);
        p.private_key_path = ppk.string();
        p.passphrase = passphrase;
        EXPECT_TRUE(connect_ok(p));
    }
}

TEST_F(PuttyKey, BadFilesFailWithTheirTexts) {
    const std::string passphrase = "s3cret-pass";
    auto original = make_key(dir_.path(), "ed");
    auto v3 = read_text(make_ppk(original, "v3.ppk", passphrase, "version=3,passes=2"));
    auto v2 = read_text(make_ppk(original, "v2.ppk", passphrase, "version=2"));
    auto plain = read_text(make_ppk(original, "plain.ppk", "", "version=3"));

    auto replace_line = [](std::string text, const std::string& key, const std::string& value) {
        auto at = text.find(key + ": ");
        auto end = text.find('\n', at);
        return text.replace(at, end - at, key + ": " + value);
    };
    auto flip_last_mac_digit = [](std::string text) { // the MAC line ends the file
        auto& c = text[text.size() - 2];
        c = c == '0' ? '1' : '0';
        return text;
    };
    auto private_line = [](std::string text) { // one changed character in the private lines
        auto at = text.find("Private-Lines: ");
        at = text.find('\n', at) + 5;
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    const std::string mac = "The PuTTY key file's MAC does not match: the file is damaged or was altered";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> passphrase;
        std::string error;
    };
    std::vector<Case> cases = {
        {"v3 wrong passphrase", v3, "wrong", "The passphrase is wrong"},
        {"v2 wrong passphrase", v2, "wrong", "The passphrase is wrong"},
        {"v3 no passphrase", v3, std::nullopt, "The key is encrypted and no passphrase was given"},
        {"v3 altered MAC, right passphrase", flip_last_mac_digit(v3), passphrase, mac},
        {"v2 altered MAC, right passphrase", flip_last_mac_digit(v2), passphrase, mac},
        {"unencrypted altered MAC", flip_last_mac_digit(plain), std::nullopt, mac},
        {"unencrypted altered key", private_line(plain), std::nullopt, mac},
        {"altered comment", replace_line(plain, "Comment", "someone else"), std::nullopt, mac},
        {"truncated", v3.substr(0, v3.find("Private-MAC")), passphrase,
         "The PuTTY key file is damaged: the file ends before \"Private-MAC\""},
        {"truncated inside the public lines", plain.substr(0, plain.find("Public-Lines: 2") + 17), std::nullopt,
         "The PuTTY key file is damaged: the file ends inside \"Public-Lines\""},
        {"MAC not hex", replace_line(plain, "Private-MAC", "zz"), std::nullopt,
         "The PuTTY key file is damaged: \"Private-MAC\" is not hexadecimal"},
        {"huge Argon2 memory", replace_line(v3, "Argon2-Memory", "4294967295"), passphrase,
         "The PuTTY key file is damaged: \"Argon2-Memory\" is out of range"},
        {"unknown cipher", replace_line(v3, "Encryption", "des"), passphrase,
         "The PuTTY key file is damaged: unknown encryption"},
        {"version 1", "PuTTY-User-Key-File-1: ssh-rsa\n", std::nullopt,
         "Only PuTTY key files of versions 2 and 3 are supported"},
        {"DSA", replace_line(plain, "PuTTY-User-Key-File-3", "ssh-dss"), std::nullopt,
         "Unsupported key type in PuTTY key file: ssh-dss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ssh::decode_private_key(c.text, c.passphrase);
            ADD_FAILURE() << "decoded";
        } catch (const Error& e) {
            EXPECT_EQ(e.full_chain(), c.error);
            EXPECT_EQ(e.full_chain().find(passphrase), std::string::npos);
        }
    }
}

TEST_F(PuttyKey, WrongPassphraseReadsAsForOpenSshKeys) {
    auto original = make_key(dir_.path(), "ed");
    Sshd server(dir_.path() / "s", {.authorized_keys = {original}});
    pin(server);
    auto ppk = make_ppk(original, "locked.ppk", "right", "version=3,passes=2");
    auto p = endpoint(server, AuthType::key);
    p.private_key_path = ppk.string();
    p.passphrase = "wrong";
    EXPECT_EQ(connect_error(p).message(), "SSH hop 1/1 (127.0.0.1:" + std::to_string(server.port()) +
                                              "): SSH authentication failed: Failed to load private key: " +
                                              ppk.string() + ": The passphrase is wrong");
}

} // namespace
} // namespace brackwen::test
