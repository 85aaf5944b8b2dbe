#include "core/error.hpp"
#include "peers/sshd.hpp"
#include "ssh/host_certificate.hpp"
#include "ssh/host_key.hpp"
#include "ssh/openssh_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace brackwen::test {
namespace {

using ssh::Blob;

Blob read_pub_blob(const std::filesystem::path& pub) {
    std::ifstream in(pub);
    std::string type, b64;
    in >> type >> b64;
    Blob out(b64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signs a fresh ed25519 host key with `ca`; returns the certificate blob.
Blob certify(const std::filesystem::path& dir, const std::filesystem::path& ca, const std::string& name,
             const std::string& flags) {
    auto key = make_key(dir, name);
    run_command("ssh-keygen -q -s " + shell_quote(ca.string()) + " -I test " + flags + " " +
                shell_quote(key.string() + ".pub"));
    return read_pub_blob(key.string() + "-cert.pub");
}

TEST(HostCertificate, ChecksOfCertificatesMadeBySshKeygen) {
    ASSERT_TRUE(have_program("/usr/bin/ssh-keygen")) << "ssh-keygen is not installed";
    TempDir dir;
    auto ed_ca = make_key(dir.path(), "ca_ed25519");
    auto rsa_ca = make_key(dir.path(), "ca_rsa", "rsa");
    auto ec_ca = make_key(dir.path(), "ca_ecdsa", "ecdsa");
    auto ca_fp = [&](const std::filesystem::path& ca) {
        return ssh::sha256_fingerprint(read_pub_blob(ca.string() + ".pub"));
    };
    struct Case {
        const char* name;
        std::filesystem::path ca;
        std::string flags;
        std::string host;
        bool valid;
    };
    std::vector<Case> cases = {
        {"ed25519 CA", ed_ca, "-h -n 127.0.0.1,localhost -V -5m:+1h", "localhost", true},
        {"rsa CA", rsa_ca, "-h -n 127.0.0.1 -V -5m:+1h", "127.0.0.1", true},
        {"ecdsa CA", ec_ca, "-h -n example.org -V -5m:+1h", "example.org", true},
        {"wildcard below the domain", ed_ca, "-h -n '*.example.org' -V -5m:+1h", "a.b.example.org", true},
        {"wildcard is not the domain", ed_ca, "-h -n '*.example.org' -V -5m:+1h", "example.org", false},
        {"star matches all", ed_ca, "-h -n '*' -V -5m:+1h", "anything", true},
        {"trailing dot", ed_ca, "-h -n Example.ORG -V -5m:+1h", "example.org.", true},
        {"IPv6 same address", ed_ca, "-h -n ::1 -V -5m:+1h", "0:0::1", true},
        {"wrong principal", ed_ca, "-h -n other.org -V -5m:+1h", "example.org", false},
        {"expired", ed_ca, "-h -n example.org -V -2h:-1h", "example.org", false},
        {"not yet valid", ed_ca, "-h -n example.org -V +1h:+2h", "example.org", false},
        {"user certificate", ed_ca, "-n example.org -V -5m:+1h", "example.org", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = certify(dir.path(), c.ca, "host" + std::to_string(i++), c.flags);
        if (c.valid) {
            try {
                EXPECT_EQ(ssh::verify_host_certificate(cert, c.host, now()), ca_fp(c.ca));
            } catch (const Error& e) {
                ADD_FAILURE() << e.message();
            }
        } else {
            EXPECT_THROW(ssh::verify_host_certificate(cert, c.host, now()), Error);
        }
    }

    auto cert = certify(dir.path(), ed_ca, "tampered", "-h -n example.org -V -5m:+1h");
    auto parsed = ssh::parse_certificate(cert);
    ASSERT_EQ(parsed.principals, std::vector<std::string>{"example.org"});
    cert[parsed.signed_length - 40] ^= 1; // a byte of the signed part
    EXPECT_THROW(ssh::verify_host_certificate(cert, "example.org", now()), Error);
}

TEST(HostCertificate, DecisionUsesTheCaAndNeverKnownHosts) {
    ASSERT_TRUE(have_program("/usr/bin/ssh-keygen")) << "ssh-keygen is not installed";
    TempDir dir;
    auto ca = make_key(dir.path(), "ca");
    auto cert = certify(dir.path(), ca, "host", "-h -n example.org -V -5m:+1h");
    auto slot = std::make_shared<ssh::ChallengeSlot>();
    struct Pins : ssh::HostKeyTrust {
        std::optional<ssh::TrustedHostKey> pin;
        std::optional<ssh::TrustedHostKey> trusted_key(const std::string&) override { return pin; }
        void trust_host_key(const std::string&, const std::string&, const std::string&) override {}
    };
    auto pins = std::make_shared<Pins>();
    ssh::HostKeyContext ctx{"example.org:22", "example.org", 1, 1, pins, slot};
    bool asked = false;
    auto known_hosts = [&] {
        asked = true;
        return ssh::KnownHostsMatch::same;
    };
    EXPECT_FALSE(ssh::decide_host_key(cert, ctx, known_hosts, now()));
    EXPECT_FALSE(asked);
    auto challenge = slot->get();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->status, "unknown");
    EXPECT_EQ(challenge->algorithm, "ssh-ed25519 CA");
    auto fp = ssh::sha256_fingerprint(read_pub_blob(ca.string() + ".pub"));
    EXPECT_EQ(challenge->fingerprint, fp);

    pins->pin = ssh::TrustedHostKey{"ssh-ed25519 CA", fp};
    EXPECT_TRUE(ssh::decide_host_key(cert, ctx, known_hosts, now()));

    ssh::HostKeyContext elsewhere{"other.org:22", "other.org", 1, 1, pins, slot};
    try {
        ssh::decide_host_key(cert, elsewhere, known_hosts, now());
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "SSH host certificate verification failed");
    }
}

} // namespace
} // namespace brackwen::test
