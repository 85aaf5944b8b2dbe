#include "online/update_client.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "net/tls_context.hpp"

namespace brackwen::online {
namespace {

// host and port from an authority: a single ':' splits them, two or more
// (an IPv6 literal) leave the authority whole.
template <class Fail>
std::pair<std::string, std::optional<std::uint16_t>> split_authority(std::string_view authority, Fail fail_port) {
    auto last = authority.rfind(':');
    if (last == std::string_view::npos || authority.substr(0, last).find(':') != std::string_view::npos)
        return {std::string(authority), std::nullopt};
    std::uint16_t port = 0;
    try {
        port = static_cast<std::uint16_t>(net::parse_unsigned(authority.substr(last + 1), 10, 65535));
    } catch (const Error& e) {
        fail_port(e);
    }
    return {std::string(authority.substr(0, last)), port};
}

} // namespace

UpdateUrl parse_update_url(std::string_view text) {
    text = trim_unicode(text);
    constexpr std::string_view scheme = "https://";
    if (text.size() < 8 || text.substr(0, scheme.size()) != scheme) throw Error("Only HTTPS URLs are permitted for updates");
    auto rest = text.substr(scheme.size());
    if (rest.find_first_of("\r\n ") != std::string_view::npos) throw Error("Invalid characters in update URL");
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    UpdateUrl url;
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty()) throw Error("Update URL is missing host");
    if (authority.find('@') != std::string_view::npos) throw Error("Userinfo is not allowed in update URL");
    auto [host, port] =
        split_authority(authority, [](const Error& e) -> void { throw e.wrap("Invalid port in update URL"); });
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

std::string update_request_head(const UpdateUrl& url) {
    std::string host = url.port == 443 ? url.host : url.host + ":" + std::to_string(url.port);
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Olvam/" + std::string(running_version) +
           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

asio::awaitable<UpdateResponse> get_following_redirects(std::string url, std::string anchors_pem) {
    std::string current = std::move(url);
    constexpr int max_requests = 6;
    for (int request = 1;; ++request) {
        auto parsed = parse_update_url(current);
        std::shared_ptr<asio::ssl::context> tls;
        try {
            tls = net::make_client_context(anchors_pem);
        } catch (const Error& e) {
            throw e.wrap("Failed to initialize TLS protocol versions");
        }
        std::optional<asio::ip::tcp::socket> socket;
        try {
            socket.emplace(co_await net::connect_tcp(parsed.host, parsed.port));
        } catch (const Error& e) {
            throw e.wrap(format("Failed to connect to {}", parsed.host));
        }
        auto stream = std::make_unique<net::Stream>(std::move(*socket), tls);
        try {
            co_await stream->handshake(parsed.host);
        } catch (const net::InvalidServerName&) {
            throw Error(format("Invalid TLS hostname: {}", parsed.host));
        } catch (const Error& e) {
            throw e.wrap(format("TLS handshake failed for {}", parsed.host));
        }
        co_await stream->write_all(update_request_head(parsed));
        auto raw = co_await net::read_head(*stream);
        if (!is_valid_utf8(raw.head))
            throw Error(net::utf8_error_text(raw.head)).wrap("Invalid UTF-8 in HTTP response headers");
        auto head = net::parse_response_head(raw.head);
        bool redirect = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
                        head.status == 308;
        if (!redirect)
            co_return UpdateResponse{head.status, std::move(head.headers), std::move(raw.body_prefix),
                                     std::move(stream), current};
        auto location = head.headers.find("location");
        if (location == head.headers.end()) throw Error("Redirect missing Location header");
        auto next = resolve_redirect_url(current, location->second);
        if (request == max_requests) throw Error("Too many redirects while fetching update");
        stream->close();
        current = std::move(next);
    }
}

std::string decode_chunked_body(std::string_view body) {
    return net::decode_chunked(body, {"Malformed chunked encoding", "Truncated chunked body"});
}

} // namespace brackwen::online
