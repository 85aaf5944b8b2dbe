/*
 * HTTPS GET client for the updater. parse_update_url turns text into host, port and path,
 * update_request_head writes the request, and get_following_redirects opens a fresh TLS connection
 * per request, reads the head, and either returns the live stream with the body bytes already read
 * or resolves Location through resolve_redirect_url and tries again. decode_chunked_body decodes a
 * chunked body held in memory.
 */
#include "online/update_client.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "net/https.hpp"
#include "net/url.hpp"

namespace brackwen::online {

UpdateUrl parse_update_url(std::string_view text) {
    text = trim_unicode(text);
    constexpr std::string_view scheme = "https://";
    if (text.size() < 8 || text.substr(0, scheme.size()) != scheme) throw Error("Only HTTPS URLs are permitted for updates");
    auto parts = net::split_url_rest(text.substr(scheme.size()),
                                     {"Invalid characters in update URL", "Update URL is missing host",
                                      "Userinfo is not allowed in update URL"});
    UpdateUrl url;
    url.path = parts.path ? std::string(*parts.path) : "/";
    auto [host, port] = net::split_host_port(parts.authority, false, "Invalid port in update URL");
    url.host = std::move(host);
    url.port = port.value_or(443);
    if (url.host.empty()) throw Error("Empty host in update URL");
    return url;
}

std::string resolve_redirect_url(std::string_view current_url, std::string_view location) {
    if (location.substr(0, 8) == "https://") return std::string(location);
    if (!location.empty() && location.front() == '/') {
        auto current = parse_update_url(current_url);
        std::string next = "https://" + current.host;
        if (current.port != 443) next += ":" + std::to_string(current.port);
        return next + std::string(location);
    }
    throw Error(format("Unsupported redirect URL (HTTPS required): {}", location));
}

// The Host header leaves out ":443", matching how resolve_redirect_url writes the default port.
std::string update_request_head(const UpdateUrl& url) {
    std::string host = url.port == 443 ? url.host : url.host + ":" + std::to_string(url.port);
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Olvam/" + std::string(running_version) +
           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

asio::awaitable<UpdateResponse> get_following_redirects(std::string url, std::string anchors_pem) {
    std::string current = std::move(url);
    constexpr int max_requests = 6;
    // Request 1 is the first fetch, so at most five redirects are followed before the sixth
    // redirect throws.
    for (int request = 1;; ++request) {
        auto parsed = parse_update_url(current);
        net::HttpsTexts texts{format("Failed to connect to {}", parsed.host), "Failed to initialize TLS protocol versions",
                              format("Invalid TLS hostname: {}", parsed.host),
                              format("TLS handshake failed for {}", parsed.host)};
        auto opening = net::open_https(parsed.host, parsed.port, anchors_pem, std::move(texts));
        auto stream = std::make_unique<net::Stream>(co_await std::move(opening));
        co_await stream->write_all(update_request_head(parsed));
        auto raw = co_await net::read_head(*stream);
        // The head must be valid UTF-8 before it is parsed.
        if (!is_valid_utf8(raw.head))
            throw Error(net::utf8_error_text(raw.head)).wrap("Invalid UTF-8 in HTTP response headers");
        auto head = net::parse_response_head(raw.head);
        // Only these five codes redirect; every other status, 304 included, goes back to the
        // caller with its open stream.
        bool redirect = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
                        head.status == 308;
        if (!redirect)
            co_return UpdateResponse{head.status, std::move(head.headers), std::move(raw.body_prefix),
                                     std::move(stream), current};
        auto location = head.headers.find("location");
        if (location == head.headers.end()) throw Error("Redirect missing Location header");
        // Resolved before the count check, so a bad Location is reported even on the last allowed
        // request.
        auto next = resolve_redirect_url(current, location->second);
        if (request == max_requests) throw Error("Too many redirects while fetching update");
        // Each hop uses its own connection, since requests ask for Connection: close.
        stream->close();
        current = std::move(next);
    }
}

std::string decode_chunked_body(std::string_view body) {
    return net::decode_chunked(body, {"Malformed chunked encoding", "Truncated chunked body"});
}

} // namespace brackwen::online
