/*
 * Parses OpenSSH certificate blobs and checks host certificates against a host name and a clock.
 * Each WireReader is given `truncated`, so short input throws Error. verify_host_certificate runs
 * the checks in order: it parses the fields and signed_length, matches principals (first as IP
 * addresses, then as wildcard patterns), checks the CA's signature over the signed prefix of the
 * blob, and then checks the validity window. verify_ssh_signature turns the SSH key and signature
 * blobs into OpenSSL objects and reports failure as false, which the caller turns into Error. A
 * certificate that passes yields the CA key's SHA-256 fingerprint.
 */
#include "ssh/host_certificate.hpp"

#include "core/error.hpp"
#include "core/openssl_handles.hpp"
#include "ssh/connect_pipeline.hpp"
#include "ssh/openssh_key.hpp"
#include "ssh/wire.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <arpa/inet.h>

#include <memory>

namespace brackwen::ssh {
namespace {

constexpr std::string_view cert_suffix = "-cert-v01@openssh.com";

// The truncation handler for every WireReader here; it never returns, so readers stop at the first
// short field.
[[noreturn]] void truncated() { throw Error("Truncated SSH key data"); }

using openssl::Pkey;

// Returns a null Pkey when the builder is null, when parameters or context can't be made, or when
// the import fails. Callers test the result instead of catching.
Pkey pkey_from_fromdata(const char* type, const openssl::ParamBuilder& bld) {
    if (!bld) return nullptr;
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    openssl::PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
    return Pkey(key);
}

// Reads the bytes as an unsigned big-endian number, so a leading zero byte in the SSH encoding
// changes nothing. A null result only comes from allocation failure.
openssl::Bignum mpint(std::span<const std::uint8_t> b) {
    openssl::Bignum bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    if (!bn) throw Error("Out of memory");
    return bn;
}

} // namespace

bool is_certificate_blob(const Blob& blob) {
    try {
        auto name = key_blob_algorithm(blob);
        // The name must have a base before the suffix, so the bare suffix is not a certificate. A
        // malformed blob yields false instead of an exception.
        return name.size() > cert_suffix.size() && name.ends_with(cert_suffix);
    } catch (const Error&) {
        return false;
    }
}

std::string key_blob_algorithm(const Blob& blob) { return std::string(WireReader(blob, truncated).text()); }

OpenSshCertificate parse_certificate(const Blob& blob) {
    WireReader r(blob, truncated);
    OpenSshCertificate cert;
    cert.key_type = r.text();
    if (!cert.key_type.ends_with(cert_suffix)) throw Error("Not an OpenSSH certificate");
    auto plain = cert.key_type.substr(0, cert.key_type.size() - cert_suffix.size());
    r.string(); // nonce
    // Rebuilds a plain key blob: the plain algorithm name, then the certificate's key fields in
    // the order a plain blob of that type uses.
    Blob& key = cert.public_key;
    put_string(key, plain);
    if (plain == "ssh-rsa") {
        auto e = r.string();
        auto n = r.string();
        put_string(key, e);
        put_string(key, n);
    } else if (plain == "ssh-ed25519") {
        put_string(key, r.string());
    } else if (plain.starts_with("ecdsa-sha2-")) {
        // The curve name and then the public point.
        put_string(key, r.string());
        put_string(key, r.string());
    } else {
        throw Error("Unsupported certificate key type " + plain);
    }
    r.u64(); // serial
    cert.type = r.u32();
    r.string(); // key id
    auto principals = r.string();
    // The principals are strings packed inside one string; an empty packed string gives an empty
    // list, which host checks reject.
    WireReader pr(principals, truncated);
    while (!pr.done()) cert.principals.emplace_back(pr.text());
    cert.valid_after = r.u64();
    cert.valid_before = r.u64();
    cert.critical_options = r.bytes();
    r.string(); // extensions
    r.string(); // reserved
    cert.signature_key = r.bytes();
    // The position just before the signature field. The signature therefore covers every byte from
    // the start of the blob through the CA key.
    cert.signed_length = r.position();
    cert.signature = r.bytes();
    // Trailing bytes after the signature reject the blob, even if the signature would verify.
    if (!r.done()) throw Error("Trailing data after the certificate");
    return cert;
}

// Wildcard match with backtracking to the last '*'. On a mismatch, the star absorbs one more host
// character and matching resumes after it. For host "a.b.com" and pattern "*.com", the star first
// takes "a", then fails at 'b' against 'c', then takes "a." and "a.b", and finally "." "c" "o" "m"
// match to the end.
bool match_host_pattern(std::string_view host, std::string_view pattern) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    std::size_t h = 0, p = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = h;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || lower(pattern[p]) == lower(host[h]))) {
            ++p;
            ++h;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            h = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// Family and bytes of an IPv4 or IPv6 text; family 0 when it is neither.
std::pair<int, Blob> parse_ip(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    // One 16-byte buffer serves both families; IPv4 keeps only its first four bytes.
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {AF_INET, Blob(buf, buf + 4)};
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return {AF_INET6, Blob(buf, buf + 16)};
    return {0, {}};
}

bool same_ip_address(std::string_view a, std::string_view b, bool& both_ip) {
    auto x = parse_ip(a);
    auto y = parse_ip(b);
    // Addresses are compared as bytes, so "::1" equals "0:0:0:0:0:0:0:1". both_ip tells the caller
    // that a byte mismatch is final.
    both_ip = x.first != 0 && y.first != 0;
    return both_ip && x == y;
}

} // namespace

// The key blob's type picks the algorithm, and the signature's type must agree with it. Ed25519
// leaves md null for one-shot verification. RSA takes its digest from the signature type
// ("ssh-rsa" means SHA-1). ECDSA takes its digest from the curve.
bool verify_ssh_signature(const Blob& key, const Blob& signature, const std::uint8_t* data, std::size_t size) {
    WireReader kr(key, truncated);
    auto key_type = kr.text();
    WireReader sr(signature, truncated);
    auto sig_type = sr.text();
    auto sig = sr.bytes();
    Pkey pkey;
    const EVP_MD* md = nullptr;
    Blob der;
    if (key_type == "ssh-ed25519") {
        if (sig_type != "ssh-ed25519") return false;
        auto pk = kr.bytes();
        pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
    } else if (key_type == "ssh-rsa") {
        if (sig_type == "rsa-sha2-512")
            md = EVP_sha512();
        else if (sig_type == "rsa-sha2-256")
            md = EVP_sha256();
        else if (sig_type == "ssh-rsa")
            md = EVP_sha1();
        else
            return false;
        auto e = mpint(kr.string());
        auto n = mpint(kr.string());
        openssl::ParamBuilder bld(OSSL_PARAM_BLD_new());
        if (bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
            pkey = pkey_from_fromdata("RSA", bld);
    } else if (key_type.starts_with("ecdsa-sha2-")) {
        if (sig_type != key_type) return false;
        auto curve = kr.text();
        auto q = kr.bytes();
        const char* group = nullptr;
        if (curve == "nistp256") {
            group = "prime256v1";
            md = EVP_sha256();
        } else if (curve == "nistp384") {
            group = "secp384r1";
            md = EVP_sha384();
        } else if (curve == "nistp521") {
            group = "secp521r1";
            md = EVP_sha512();
        } else {
            return false;
        }
        openssl::ParamBuilder bld(OSSL_PARAM_BLD_new());
        if (bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1)
            pkey = pkey_from_fromdata("EC", bld);
        // The SSH form is two mpints; OpenSSL wants DER.
        WireReader rs(sig, truncated);
        auto r = mpint(rs.string());
        auto s = mpint(rs.string());
        openssl::EcdsaSignature es(ECDSA_SIG_new());
        // If set0 fails, r and s still own their numbers and free them on return.
        if (!es || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
        // Only after a successful set0, so neither number is freed twice.
        r.release(); // the signature owns both now
        s.release();
        unsigned char* out = nullptr;
        int len = i2d_ECDSA_SIG(es.get(), &out);
        openssl::Bytes owned(out);
        if (len <= 0) return false;
        der.assign(out, out + len);
        // From here on, sig holds the DER form that OpenSSL verifies instead of the SSH form.
        sig = der;
    } else {
        return false;
    }
    // Bad key data and OpenSSL failures end here as false; only truncation and allocation failure
    // throw.
    if (!pkey) return false;
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data, size) == 1;
}

std::string verify_host_certificate(const Blob& blob, std::string_view host, std::int64_t now_seconds) {
    auto cert = parse_certificate(blob);
    // Type 2 marks a host certificate.
    if (cert.type != 2) throw Error("Certificate is not a host certificate");
    if (!cert.critical_options.empty()) throw Error("Host certificate carries critical options");
    if (cert.principals.empty()) throw Error("Host certificate lists no principals");
    bool matched = false;
    // Trailing dots are dropped from both host and principal, so "db.internal." matches
    // "db.internal".
    auto strip_dots = [](std::string_view s) {
        while (!s.empty() && s.back() == '.') s.remove_suffix(1);
        return s;
    };
    for (const auto& principal : cert.principals) {
        bool both_ip = false;
        if (same_ip_address(principal, host, both_ip)) {
            matched = true;
            break;
        }
        // When both are addresses and differ, the principal is not tried again as a text pattern
        // against the host.
        if (both_ip) continue;
        if (match_host_pattern(strip_dots(host), strip_dots(principal))) {
            matched = true;
            break;
        }
    }
    if (!matched) throw Error("Host certificate is not valid for " + std::string(host));
    if (!verify_ssh_signature(cert.signature_key, cert.signature, blob.data(), cert.signed_length))
        throw Error("Host certificate signature is invalid");
    // A negative clock is treated as zero.
    auto now = static_cast<std::uint64_t>(now_seconds < 0 ? 0 : now_seconds);
    // valid_before is exclusive: with a window of 100 to 200, now = 200 is rejected.
    if (now < cert.valid_after || now >= cert.valid_before) throw Error("Host certificate is outside its validity period");
    // The CA's fingerprint, not the host key's, is what callers compare and pin.
    return sha256_fingerprint(cert.signature_key);
}

} // namespace brackwen::ssh
