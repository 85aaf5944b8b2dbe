#pragma once

// Opening a TLS client connection step by step, each step's failure under
// the caller's own text: the online clients share the steps and differ in
// what they say.

#include "net/stream.hpp"

#include <cstdint>
#include <string>

namespace brackwen::net {

struct HttpsTexts {
    std::string unreachable; // name resolution or TCP failed (its reason below)
    std::string tls_refused; // the TLS settings or the anchors were refused (the reason below)
    std::string bad_name;    // the host is no TLS server name (alone)
    std::string handshake;   // the handshake or the certificate check failed (the reason below)
};

// A connection to `host`:`port`, then TLS trusting exactly `anchors_pem`
// with the peer verified as `host`.
asio::awaitable<Stream> open_https(std::string host, std::uint16_t port, std::string anchors_pem, HttpsTexts texts);

} // namespace brackwen::net
