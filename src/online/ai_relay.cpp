/*
 * Sends one chat completion request and turns the reply into a result. ai_chat_completion checks
 * the model and messages, parses the base URL into an ApiEndpoint, builds the JSON body, and runs
 * post_chat_completion under a time limit. That coroutine opens TLS or loopback TCP, writes the
 * head and body, and reads the reply through read_reply, which uses reply_length to stop at
 * Content-Length. It then splits off the status and decodes a chunked body. read_chat_result maps
 * a 2xx JSON reply to content and reasoning, and any other status to an Error carrying the
 * provider's message.
 */
#include "online/ai_relay.hpp"

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/https.hpp"
#include "net/url.hpp"
#include "online/update_client.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace brackwen::online {
namespace {

// An error page can be megabytes of HTML; the message keeps its start.
std::string bounded_message(std::string text) {
    // Counts characters, not bytes, because each step advances by decode_utf8's sequence length:
    // 2000 three-byte characters keep 6000 bytes.
    constexpr std::size_t max_chars = 2000;
    std::size_t chars = 0, at = 0;
    while (at < text.size() && chars < max_chars) {
        at += decode_utf8(text, at).length;
        ++chars;
    }
    // Only a cut text gets the ellipsis.
    if (at < text.size()) {
        text.resize(at);
        text += "\u2026";
    }
    return text;
}

// The address to connect to and verify: an IPv6 literal without its brackets.
std::string connect_host(const std::string& host) {
    // Strips a bracket pair only when it encloses the whole text: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

} // namespace

std::optional<std::size_t> reply_length(std::string_view head, std::size_t body_start) {
    if (!is_valid_utf8(head)) return std::nullopt; // reported when the reply is read whole
    auto parsed = net::parse_response_head(head);
    // A chunked body has no length to stop at, so the read goes on until the connection ends.
    if (net::is_chunked(parsed.headers)) return std::nullopt;
    auto length = net::content_length(parsed.headers);
    if (!length || *length > ai_reply_cap) return std::nullopt; // past the cap: that check speaks
    // The end of the whole reply: a head ending at byte 100 gives body_start 104, and a
    // Content-Length of 50 gives 154.
    return body_start + static_cast<std::size_t>(*length);
}

asio::awaitable<std::string> read_reply(net::Stream& stream) {
    std::string reply;
    reply.reserve(8192);
    std::array<char, 8192> block;
    std::size_t head_end = std::string::npos;
    std::optional<std::size_t> end;
    // Loops until the known end, or, when no end is known, until the peer closes and read_some
    // returns 0.
    while (!end || reply.size() < *end) {
        std::size_t n = co_await stream.read_some(block);
        if (n == 0) break;
        // The search starts 3 bytes back, so a "\r\n\r\n" split across two reads is still found.
        std::size_t searched = reply.size() < 3 ? 0 : reply.size() - 3;
        reply.append(block.data(), n);
        if (head_end == std::string::npos) {
            head_end = reply.find("\r\n\r\n", searched);
            // A head that ends past the cap is too long, however it reads.
            if (head_end != std::string::npos && head_end + 4 <= ai_reply_cap)
                end = reply_length(std::string_view(reply).substr(0, head_end), head_end + 4);
        }
        // Only what the reply keeps counts: bytes after its Content-Length
        // that came in the same read must not fail it, or one reply would
        // pass or fail by how the network cut it.
        if (std::min(reply.size(), end.value_or(reply.size())) > ai_reply_cap)
            throw Error("AI response exceeded size limit");
    }
    // Drops bytes past Content-Length that came in the last read.
    if (end && reply.size() > *end) reply.resize(*end);
    co_return reply;
}

ApiEndpoint parse_api_base_url(std::string_view text) {
    text = trim_unicode(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    ApiEndpoint ep;
    std::string_view rest;
    if (text.substr(0, 8) == "https://") {
        ep.tls = true;
        rest = text.substr(8);
    } else if (text.substr(0, 7) == "http://") {
        ep.tls = false;
        rest = text.substr(7);
    } else {
        throw Error("API Base URL must start with https:// (or http://localhost for local Ollama)");
    }
    auto parts = net::split_url_rest(rest, {"Invalid characters in API Base URL", "API Base URL is missing host",
                                            "Userinfo is not allowed in API Base URL"});
    // With no path the base is empty and the endpoint path becomes "/chat/completions".
    std::string base_path(parts.path.value_or(""));
    // An IPv6 literal in brackets, with or without a port ("[::1]:11434"):
    // the brackets stay in the host, which is what the Host line carries.
    auto [host, port] = net::split_host_port(parts.authority, true, "Invalid port in API Base URL");
    ep.host = std::move(host);
    // When no port is written, the scheme's default is used.
    ep.port = port.value_or(ep.tls ? 443 : 80);
    if (!ep.tls) {
        // Compared without brackets and ignoring case, so "[::1]" and "LOCALHOST" pass; any other
        // host, including other 127.x addresses, is refused.
        auto lower = ascii_lower(connect_host(ep.host));
        if (lower != "localhost" && lower != "127.0.0.1" && lower != "::1")
            throw Error("Plain HTTP is only allowed for local loopback (localhost / 127.0.0.1). Use HTTPS for remote models.");
    }
    constexpr std::string_view suffix = "/chat/completions";
    if (base_path.size() >= suffix.size() && base_path.ends_with(suffix))
        ep.path = base_path;
    else
        ep.path = base_path + std::string(suffix);
    return ep;
}

std::string chat_request_body(std::string_view model, const std::vector<AiChatMessage>& messages) {
    nlohmann::json body = nlohmann::json::object(); // std::map keys: sorted at every level
    body["messages"] = nlohmann::json::array();
    for (const auto& m : messages) body["messages"].push_back({{"content", m.content}, {"role", m.role}});
    body["model"] = std::string(model);
    body["stream"] = false;
    body["temperature"] = 0.2;
    // No indentation; the replace handler substitutes invalid UTF-8 in message text instead of
    // throwing.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string chat_request_head(const ApiEndpoint& ep, std::string_view api_key, std::size_t body_length) {
    std::uint16_t default_port = ep.tls ? 443 : 80;
    // Host carries the port only when it differs from the scheme's default, as in "[::1]:11434".
    std::string host = ep.port == default_port ? ep.host : ep.host + ":" + std::to_string(ep.port);
    std::string head = "POST " + ep.path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Olvam/" +
                       std::string(running_version) +
                       "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
                       std::to_string(body_length) + "\r\nConnection: close\r\n";
    // An empty key sends no Authorization line.
    if (!api_key.empty()) head += "Authorization: Bearer " + std::string(api_key) + "\r\n";
    return head + "\r\n";
}

std::string decode_chunked_response(std::string_view body) {
    return net::decode_chunked(body, {"Malformed chunked HTTP response", "Truncated chunked HTTP response"});
}

asio::awaitable<ChatResponse> post_chat_completion(ApiEndpoint ep, std::string api_key, std::string body,
                                                   std::string anchors_pem) {
    auto unreachable = format("Unable to connect to {}:{}", ep.host, ep.port);
    std::optional<net::Stream> stream;
    if (ep.tls) {
        net::HttpsTexts texts{std::move(unreachable), "Failed to initialize TLS", format("Invalid TLS hostname: {}", ep.host),
                              format("TLS handshake failed for {}", ep.host)};
        // Connects to and verifies the unbracketed address, while ep.host keeps its brackets for
        // the Host line.
        auto opening = net::open_https(connect_host(ep.host), ep.port, std::move(anchors_pem), std::move(texts));
        stream.emplace(co_await std::move(opening));
    } else {
        try {
            // The key would travel in clear: plain HTTP goes to loopback addresses only.
            auto connecting = net::connect_tcp(connect_host(ep.host), ep.port, true);
            stream.emplace(co_await std::move(connecting));
        } catch (const Error& e) {
            // A connect failure is wrapped under the host-and-port text, and its cause is kept.
            throw e.wrap(unreachable);
        }
    }
    // Trimmed and checked here, so the head receives the key in the form chat_request_head
    // requires.
    auto key = trim_unicode(api_key);
    // A CR or LF in the key would end the Authorization line and start another header.
    if (key.find_first_of("\r\n") != std::string_view::npos) throw Error("Invalid characters in API key");
    co_await stream->write_all(chat_request_head(ep, key, body.size()));
    co_await stream->write_all(body);

    std::string reply = co_await read_reply(*stream);
    // Closed as soon as the reply is read; parsing needs no connection.
    stream->close();
    auto end = reply.find("\r\n\r\n");
    // No blank line means the peer closed before the head was complete.
    if (end == std::string::npos) throw Error("Incomplete HTTP response from AI provider");
    std::string_view head(reply.data(), end);
    if (!is_valid_utf8(head)) throw Error(net::utf8_error_text(head));
    auto parsed = net::parse_response_head(head);
    std::string_view rest(reply.data() + end + 4, reply.size() - end - 4);
    ChatResponse out;
    out.status = parsed.status;
    // With Content-Length, read_reply has already cut the body; otherwise the body runs to the
    // close of the connection.
    out.body = net::is_chunked(parsed.headers) ? decode_chunked_response(rest) : std::string(rest);
    co_return out;
}

AiChatResult read_chat_result(const ChatResponse& response, const std::string& model) {
    bool success = response.status >= 200 && response.status <= 299;
    // Parses without throwing; a failure leaves a discarded value, which is checked next.
    auto value = nlohmann::json::parse(response.body, nullptr, false);
    if (value.is_discarded()) {
        // Said as it is: "empty" would send the user looking in the wrong place.
        if (success) throw Error("AI provider returned a response that is not valid JSON");
        // A non-JSON error page becomes {"error":{"message":...}} so the lookup below reports it,
        // decoded lossily into valid UTF-8.
        value = {{"error", {{"message", lossy_utf8(response.body)}}}};
    }
    // Yields a string only when the pointer exists and names a string; a number or object there
    // counts as absent.
    auto text_at = [&](const char* pointer) -> std::optional<std::string> {
        auto p = nlohmann::json::json_pointer(pointer);
        if (!value.contains(p)) return std::nullopt;
        const auto& v = value.at(p);
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    };
    if (success) {
        AiChatResult r;
        r.content = std::string(trim_unicode(text_at("/choices/0/message/content").value_or("")));
        if (auto reasoning = text_at("/choices/0/message/reasoning_content")) {
            auto trimmed = trim_unicode(*reasoning);
            if (!trimmed.empty()) r.reasoning = std::string(trimmed);
        }
        // Reasoning alone is accepted, and content is then empty.
        if (r.content.empty() && !r.reasoning) throw Error("AI provider returned an empty response");
        r.model = model;
        return r;
    }
    std::string message = "AI provider returned an error";
    // The message comes from error.message, else from a top-level string message, else the generic
    // text.
    if (auto m = text_at("/error/message"))
        message = *m;
    else if (value.is_object() && value.contains("message") && value["message"].is_string())
        message = value["message"].get<std::string>();
    throw Error(format("HTTP {}: {}", response.status, bounded_message(std::move(message))));
}

asio::awaitable<AiChatResult> ai_chat_completion(std::string base_url, std::string api_key, std::string model,
                                                 std::vector<AiChatMessage> messages, std::string anchors_pem,
                                                 std::chrono::milliseconds limit) {
    // Checked and trimmed before any connection is made; the trimmed name is the one sent and
    // reported.
    std::string trimmed_model(trim_unicode(model));
    if (trimmed_model.empty()) throw Error("Model name cannot be empty");
    if (messages.empty()) throw Error("Messages cannot be empty");
    auto endpoint = parse_api_base_url(base_url);
    auto body = chat_request_body(trimmed_model, messages);
    auto done = co_await within(
        capture(post_chat_completion(std::move(endpoint), std::move(api_key), std::move(body), std::move(anchors_pem))),
        limit);
    // done is empty when the limit passes before the exchange finishes.
    if (!done) throw Error("AI request timed out");
    co_return read_chat_result(done->take(), trimmed_model);
}

} // namespace brackwen::online
