#pragma once

// The client side of TLS for every connection the program makes itself (the
// online services, FTPS). Everything that matters is set in code, so neither
// a permissive OPENSSL_CONF nor SSL_CERT_FILE/SSL_CERT_DIR can weaken it:
// TLS 1.2 to 1.3, security level 2, our own cipher and group lists, peer
// verification against the anchors we pass, never the default verify paths.

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brackwen::net {

// The checked-in PEM of Debian's Mozilla root set, embedded at build time.
std::string_view builtin_anchors_pem();

// A fresh client context trusting exactly the certificates in `anchors_pem`.
// Throws Error (the TLS library's text) when a setting or an anchor is refused.
std::shared_ptr<asio::ssl::context> make_client_context(std::string_view anchors_pem);

enum class ServerNameKind { dns, ip, invalid };
// A host usable as a TLS server name: an IP literal, or a DNS name of
// letters, digits, '-' and '_' in dot-separated labels.
ServerNameKind classify_server_name(std::string_view host);

// Sets SNI (DNS names only) and the name the certificate must carry: its
// subjectAltName only, never the subject's common name. False when the host
// is neither a DNS name nor an IP literal.
bool set_expected_peer(SSL* ssl, std::string_view host);

// The handshake failure as a reader can act on it: the certificate check's
// own reason when the chain or name was refused, else the TLS error.
std::string handshake_error_text(const std::error_code& ec, SSL* ssl);

} // namespace brackwen::net
