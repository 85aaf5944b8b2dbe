#pragma once

// The updater's HTTPS client: GET only, only https:// URLs, one request per
// connection, redirects followed here (at most six requests). It hands back
// the head, the body bytes read with it and the open stream; the caller
// reads the rest.

#include "net/http.hpp"
#include "net/stream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brackwen::online {

inline constexpr std::string_view running_version = "1.0.0";

struct UpdateUrl {
    std::string host; // as written: no lower-casing, brackets of an IPv6 literal kept
    std::string path; // from the first '/' after the authority, query and fragment included
    std::uint16_t port = 443;
};

UpdateUrl parse_update_url(std::string_view text);
std::string resolve_redirect_url(std::string_view current_url, std::string_view location);

// The request head, byte for byte.
std::string update_request_head(const UpdateUrl& url);

struct UpdateResponse {
    std::uint16_t status = 0;
    net::Headers headers;
    std::string body_prefix;
    std::unique_ptr<net::Stream> stream;
    std::string final_url;
};

// `anchors_pem`: the trust anchors (the built-in set outside tests).
asio::awaitable<UpdateResponse> get_following_redirects(std::string url, std::string anchors_pem);

// The updater's texts for a chunked body held in memory.
std::string decode_chunked_body(std::string_view body);

} // namespace brackwen::online
