/*
 * Tests host-certificate checks on certificates made by the ssh-keygen program. read_pub_blob
 * decodes a .pub file's base64 into the wire blob, and certify signs a fresh host key with a
 * chosen CA. The tests pass the results to verify_host_certificate, parse_certificate or
 * decide_host_key. Fields walks a wire blob and records each offset where a field or its length
 * prefix ends, so one test can cut a certificate, its CA key or its signature at each of them and
 * expect an Error. The last test checks that trust is decided by the CA fingerprint and that the
 * known-hosts callback is not consulted.
 */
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
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::test {
namespace {

using ssh::Blob;

Blob read_pub_blob(const std::filesystem::path& pub) {
    std::ifstream in(pub);
    std::string type, b64;
    in >> type >> b64;
    // Base64 decodes to fewer bytes than its text, so the text length is enough room.
    Blob out(b64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // EVP_DecodeBlock counts each '=' as a zero byte, so a final group ending in '==' gives three
    // bytes of which one is real; the pad count removes the extras.
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Seconds since the Unix epoch, the time the validity windows are checked against.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Signs a fresh ed25519 host key with `ca`; returns the certificate blob.
Blob certify(const std::filesystem::path& dir, const std::filesystem::path& ca, const std::string& name,
             const std::string& flags) {
    auto key = make_key(dir, name);
    // ssh-keygen -s writes the certificate beside the public key with a -cert.pub suffix, which is
    // read back next.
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
    // A valid check returns the SHA-256 fingerprint of the CA's public key, not of the host key.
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
    // -h makes a host certificate, -n sets its principals and -V a window relative to now. The
    // last case omits -h, giving a user certificate that must be refused. The matching cases show
    // that '*.' needs a label before the domain and that names match case-insensitively, ignoring
    // a trailing dot. IPv6 addresses match by value.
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
        // Each case signs a new key under its own name, so earlier certificate files are not
        // reused.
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
    // signed_length ends the signed part, so the byte 40 before it is signed data and one flipped
    // bit breaks the signature.
    cert[parsed.signed_length - 40] ^= 1; // a byte of the signed part
    EXPECT_THROW(ssh::verify_host_certificate(cert, "example.org", now()), Error);
}

// Where each field of an SSH wire blob ends, and where its length prefix
// ends: every place a server could cut it.
class Fields {
public:
    // Keeps a reference, so the blob must outlive the Fields object.
    explicit Fields(const Blob& blob) : blob_(blob) {}
    // Reads a big-endian 32-bit length and records two cuts: one after the prefix and one after
    // the data.
    Fields& string() {
        need(4);
        std::uint32_t n = (std::uint32_t(blob_[at_]) << 24) | (std::uint32_t(blob_[at_ + 1]) << 16) |
                          (std::uint32_t(blob_[at_ + 2]) << 8) | blob_[at_ + 3];
        at_ += 4;
        cuts_.push_back(at_);
        need(n);
        at_ += n;
        cuts_.push_back(at_);
        return *this;
    }
    Fields& strings(int count) {
        for (int i = 0; i < count; ++i) string();
        return *this;
    }
    // Skips a fixed-width field such as a uint64 or uint32 and records one cut after it.
    Fields& number(std::size_t bytes) {
        need(bytes);
        at_ += bytes;
        cuts_.push_back(at_);
        return *this;
    }
    // Treats what remains as consecutive length-prefixed strings, as in a key or signature blob.
    Fields& rest_as_strings() {
        while (at_ < blob_.size()) string();
        return *this;
    }
    // Every cut short of the whole blob, the empty one included.
    std::vector<std::size_t> cuts() const {
        // Offset 0 gives the empty blob; an offset equal to the blob size is left out, since it
        // would be the whole blob.
        std::vector<std::size_t> out{0};
        for (auto c : cuts_)
            if (c < blob_.size()) out.push_back(c);
        return out;
    }

private:
    void need(std::size_t n) const {
        // Comparing the remaining size with n cannot overflow for a large declared length; a
        // mismatch stops the test instead of reading past the blob.
        if (blob_.size() - at_ < n) throw std::runtime_error("not the layout this test expects");
    }
    const Blob& blob_;
    std::size_t at_ = 0;
    std::vector<std::size_t> cuts_;
};

// Appends s as an SSH string: a 4-byte big-endian length, then the bytes.
void put_string(Blob& out, const Blob& s) {
    auto n = static_cast<std::uint32_t>(s.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), s.begin(), s.end());
}

// The first n bytes of b; n must not exceed b.size().
Blob first(const Blob& b, std::size_t n) { return Blob(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// A certificate cut anywhere, or holding a CA key or signature cut anywhere
// inside (framed so the outer certificate still reads), is refused with an
// Error, and frees what it read before the cut (the ASan build's leak check
// fails this test otherwise).
TEST(HostCertificate, CutAtEveryFieldIsRefusedWithoutLeaks) {
    ASSERT_TRUE(have_program("/usr/bin/ssh-keygen")) << "ssh-keygen is not installed";
    TempDir dir;
    struct Pair {
        const char* host_type;
        const char* ca_type;
        int key_fields; // of the certified key
    };
    // Each of RSA and ECDSA appears once as host key and once as CA. key_fields counts the
    // certified key's strings after the nonce: two for RSA and ECDSA, one for ed25519.
    const Pair pairs[] = {{"rsa", "ecdsa", 2}, {"ecdsa", "rsa", 2}, {"ed25519", "ed25519", 1}};
    for (const auto& pair : pairs) {
        std::string label = std::string(pair.host_type) + " key, " + pair.ca_type + " CA";
        SCOPED_TRACE(label);
        auto ca = make_key(dir.path(), std::string("ca_") + pair.ca_type, pair.ca_type);
        auto key = make_key(dir.path(), std::string("host_") + pair.host_type, pair.host_type);
        run_command("ssh-keygen -q -s " + shell_quote(ca.string()) + " -I test -h -n example.org -V -5m:+1h " +
                    shell_quote(key.string() + ".pub"));
        Blob cert = read_pub_blob(key.string() + "-cert.pub");
        auto parsed = ssh::parse_certificate(cert);
        // The CA key and signature are the last two strings, and the signed part ends after the CA
        // key, so its length prefix starts 4 plus its size bytes before signed_length.
        std::size_t ca_key_at = parsed.signed_length - 4 - parsed.signature_key.size();
        auto with = [&](const Blob& ca_key, const Blob& signature) {
            // Rebuilds the certificate with a replacement CA key and signature, each framed with
            // its correct length, so only the inner blob is short.
            Blob out = first(cert, ca_key_at);
            put_string(out, ca_key);
            put_string(out, signature);
            return out;
        };
        // Rebuilding from the unchanged parts must give back the exact certificate, which confirms
        // the offset above.
        ASSERT_EQ(with(parsed.signature_key, parsed.signature), cert);
        EXPECT_NO_THROW(ssh::verify_host_certificate(cert, "example.org", now()));

        std::vector<std::pair<std::string, Blob>> cut;
        Fields outer(cert);
        // The host certificate layout: type and nonce, then the key's own strings. Next come the
        // serial (8) and type (4), key id and principals, and valid-after and valid-before (8
        // each). Critical options, extensions, reserved, CA key and signature close it.
        outer.strings(2 + pair.key_fields).number(8).number(4).strings(2).number(8).number(8).strings(5);
        for (auto n : outer.cuts()) cut.emplace_back("certificate cut at " + std::to_string(n), first(cert, n));
        // The outer framing stays intact, so any refusal must come from reading the CA key itself.
        for (auto n : Fields(parsed.signature_key).rest_as_strings().cuts())
            cut.emplace_back("CA key cut at " + std::to_string(n), with(first(parsed.signature_key, n), parsed.signature));
        Fields signature(parsed.signature);
        for (auto n : signature.rest_as_strings().cuts())
            cut.emplace_back("signature cut at " + std::to_string(n), with(parsed.signature_key, first(parsed.signature, n)));
        if (std::string_view(pair.ca_type) == "ecdsa") {
            // Its signature holds two mpints in a string of their own.
            Fields algorithm(parsed.signature);
            // The ECDSA signature is an algorithm string followed by a string holding two mpints;
            // inner skips that second string's 4-byte prefix, and each cut is framed again so only
            // the mpint pair is short.
            algorithm.string();
            Blob inner(parsed.signature.begin() + static_cast<std::ptrdiff_t>(algorithm.cuts().back()) + 4,
                       parsed.signature.end());
            for (auto n : Fields(inner).rest_as_strings().cuts()) {
                Blob sig = first(parsed.signature, algorithm.cuts().back());
                put_string(sig, first(inner, n));
                cut.emplace_back("ECDSA signature cut at " + std::to_string(n), with(parsed.signature_key, sig));
            }
        }
        // Every cut blob must raise Error; one that is accepted fails the test.
        for (const auto& [what, blob] : cut) {
            try {
                ssh::verify_host_certificate(blob, "example.org", now());
                ADD_FAILURE() << what << ": accepted";
            } catch (const Error&) {
            }
        }
    }
}

TEST(HostCertificate, DecisionUsesTheCaAndNeverKnownHosts) {
    ASSERT_TRUE(have_program("/usr/bin/ssh-keygen")) << "ssh-keygen is not installed";
    TempDir dir;
    auto ca = make_key(dir.path(), "ca");
    auto cert = certify(dir.path(), ca, "host", "-h -n example.org -V -5m:+1h");
    auto slot = std::make_shared<ssh::ChallengeSlot>();
    // A trust store stub that returns whatever pin holds and ignores writes, so the test sets the
    // stored entry directly.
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
    // With nothing pinned the decision is false and a challenge is left in the slot, without
    // calling known_hosts.
    EXPECT_FALSE(ssh::decide_host_key(cert, ctx, known_hosts, now()));
    EXPECT_FALSE(asked);
    auto challenge = slot->get();
    ASSERT_TRUE(challenge);
    // The challenge names the CA, by its algorithm with a ' CA' suffix and its fingerprint, rather
    // than the host key.
    EXPECT_EQ(challenge->status, "unknown");
    EXPECT_EQ(challenge->algorithm, "ssh-ed25519 CA");
    auto fp = ssh::sha256_fingerprint(read_pub_blob(ca.string() + ".pub"));
    EXPECT_EQ(challenge->fingerprint, fp);

    // Pinning that algorithm and fingerprint makes the same certificate accepted.
    pins->pin = ssh::TrustedHostKey{"ssh-ed25519 CA", fp};
    EXPECT_TRUE(ssh::decide_host_key(cert, ctx, known_hosts, now()));

    // For a host the certificate does not name, the pinned CA does not help: the call throws a
    // verification-failed Error.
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
