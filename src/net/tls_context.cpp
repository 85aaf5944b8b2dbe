/*
 * Builds the client TLS context and the per-connection peer checks. make_client_context pins the
 * protocol range, security level, cipher, group and signature lists, then swaps in a store built
 * by anchor_store from the given PEM, so verification trusts only those anchors. Any setting the
 * library refuses throws Error carrying the queued library text from openssl_error. For each
 * connection, set_expected_peer uses classify_server_name to choose between matching an IP literal
 * and matching a DNS name plus sending SNI. After a failed handshake, handshake_error_text prefers
 * the verifier's stored reason over the transport error.
 */
#include "net/tls_context.hpp"

#include "core/error.hpp"
#include "core/openssl_handles.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace brackwen::net {
namespace {

// Takes only the oldest queued library error, then clears the rest so a later call does not report
// this failure's leftovers; with nothing queued, the caller's text stands alone.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    // ERR_error_string_n truncates to the buffer and terminates it, so the message is bounded by
    // 256 bytes.
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Forward secrecy and AEAD only; TLS 1.3 suites are named apart.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key exchange groups offered in preference order, used by both TLS 1.2 and 1.3.
constexpr const char* groups = "X25519:P-256:P-384";
// Signature schemes advertised to the server: ECDSA and Ed25519 first, then RSA-PSS, with PKCS#1
// RSA last.
constexpr const char* sigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

// A store holding exactly the anchors; it replaces whatever the library's
// configuration may have loaded into the context's own store.
X509_STORE* anchor_store(std::string_view pem) {
    // The handle owns the store until release at the end, so every throw below frees it.
    openssl::X509Store store(X509_STORE_new());
    if (!store) throw Error(openssl_error("Cannot create certificate store"));
    // A read-only memory BIO over the caller's text; it points at the text without copying, and it
    // is freed before this function returns.
    openssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw Error(openssl_error("Cannot read trust anchors"));
    int count = 0;
    while (true) {
        // A null result ends the loop, either at the end of the text or at the first block that
        // does not parse.
        openssl::X509Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) throw Error(openssl_error("Cannot add trust anchor"));
        ++count;
    }
    ERR_clear_error(); // the end of the PEM text reads as an error
    // Zero anchors would make every handshake fail verification, so empty or unparsable PEM is
    // refused here instead of at connect time.
    if (count == 0) throw Error("No trust anchors");
    // Ownership passes to the caller; SSL_CTX_set_cert_store takes it over.
    return store.release();
}

} // namespace

std::shared_ptr<asio::ssl::context> make_client_context(std::string_view anchors_pem) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    // Both bounds are pinned, so a configured range wider or narrower than 1.2 to 1.3 has no
    // effect.
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
        throw Error(openssl_error("TLS 1.2 and 1.3 refused"));
    // Level 2 refuses keys weaker than 112-bit security, for example RSA or DH keys under 2048
    // bits, during the handshake.
    SSL_CTX_set_security_level(c, 2);
    if (SSL_CTX_set_cipher_list(c, tls12_ciphers) != 1) throw Error(openssl_error("Cipher list refused"));
    if (SSL_CTX_set_ciphersuites(c, tls13_suites) != 1) throw Error(openssl_error("TLS 1.3 suites refused"));
    if (SSL_CTX_set1_groups_list(c, groups) != 1) throw Error(openssl_error("Key exchange groups refused"));
    if (SSL_CTX_set1_sigalgs_list(c, sigalgs) != 1) throw Error(openssl_error("Signature algorithms refused"));
    // Cleared in case the library configuration set them: the client then refuses servers without
    // secure renegotiation, and TLS 1.3 sends no middlebox-compatibility records.
    SSL_CTX_clear_options(c, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION |
                                 SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Replaces and frees whatever store the context had, so the default verify paths and any
    // configured anchors drop out.
    SSL_CTX_set_cert_store(c, anchor_store(anchors_pem));
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
    // Clears flags a configuration may have set: a partial chain would let any certificate in the
    // store end a chain, and skipping the time check would accept expired certificates.
    X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    // No callback is given, so the library's own verdict decides, and a failed verification aborts
    // the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// IP literals are tested first because an IPv6 literal contains ':', which the label check
// rejects, and an IPv4 literal is all digits.
ServerNameKind classify_server_name(std::string_view host) {
    std::string h(host);
    unsigned char buf[16];
    // The 16 bytes hold either family's binary form; only the success of the parse is used.
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return ServerNameKind::ip;
    // 253 characters is the longest textual DNS name without a trailing dot.
    if (host.empty() || host.size() > 253) return ServerNameKind::invalid;
    std::size_t start = 0;
    bool all_numeric_last = true;
    // The `<=` lets a trailing dot produce an empty final label, which is then refused: "a.b." is
    // invalid.
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Refuses empty labels (as in "a..b" or a leading dot), labels over 63 characters, and
        // labels with a leading or trailing hyphen.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return ServerNameKind::invalid;
        // Reset for each label, so only the last label's digits count: "10.0.0.x" is dns, while
        // "example.123" is invalid.
        all_numeric_last = true;
        for (char ch : label) {
            bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
            if (!alnum && ch != '-' && ch != '_') return ServerNameKind::invalid;
            if (!(ch >= '0' && ch <= '9')) all_numeric_last = false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" is neither an address nor a name a certificate could carry.
    return all_numeric_last ? ServerNameKind::invalid : ServerNameKind::dns;
}

// The copy gives the library calls the NUL-terminated string they need.
bool set_expected_peer(SSL* ssl, std::string_view host) {
    std::string h(host);
    switch (classify_server_name(host)) {
    case ServerNameKind::invalid:
        return false;
    case ServerNameKind::ip:
        // IP literals get no SNI; the certificate must list the address among its IP
        // subjectAltNames.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) == 1;
    case ServerNameKind::dns:
        // Set before the name: the subject CN is never consulted, and a wildcard matches only a
        // whole leftmost label, so "w*.example.com" is not honoured.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Short-circuit: SNI is set only once the name has been accepted for checking.
        return SSL_set1_host(ssl, h.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, h.c_str()) == 1;
    }
    // Reached only for a value outside the enum.
    return false;
}

std::string handshake_error_text(const std::error_code& ec, SSL* ssl) {
    // Without an SSL object there is no verify result, so only the error code's text is used.
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    // A chain or name failure surfaces as a generic handshake error; the stored reason, such as an
    // expired certificate or an unknown issuer, tells the reader more.
    if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return ec.message();
}

} // namespace brackwen::net
