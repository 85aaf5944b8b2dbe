#pragma once

// The AI chat relay: one non-streaming POST to {base}/chat/completions over
// TLS, or plain TCP to a loopback address only; the reply is read to the
// end of the connection under a 2 MiB cap.

#include "online/online_records.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::net {
class Stream;
}

namespace brackwen::online {

struct ApiEndpoint {
    std::string host; // as written, letter case kept
    std::string path; // always ends with "/chat/completions"
    std::uint16_t port = 443;
    bool tls = true;
};

ApiEndpoint parse_api_base_url(std::string_view text);

// Compact JSON with every object's keys sorted.
std::string chat_request_body(std::string_view model, const std::vector<AiChatMessage>& messages);
// The head, byte for byte; the key must already be trimmed and checked.
std::string chat_request_head(const ApiEndpoint& endpoint, std::string_view api_key, std::size_t body_length);

std::string decode_chunked_response(std::string_view body);

struct ChatResponse {
    std::uint16_t status = 0;
    std::string body;
};
asio::awaitable<ChatResponse> post_chat_completion(ApiEndpoint endpoint, std::string api_key, std::string body,
                                                   std::string anchors_pem);

// The most of a reply (head and body) that is read.
inline constexpr std::size_t ai_reply_cap = 2097152;

// Where the reply ends, from its head (the bytes before its blank line):
// Content-Length when it has one and is not chunked. Otherwise the end of
// the connection, as the request asked ("Connection: close"); a server that
// keeps the connection open after a complete reply would otherwise hold the
// request until its time limit.
std::optional<std::size_t> reply_length(std::string_view head, std::size_t body_start);
// The reply up to where it ends, under the 2 MiB cap; the head is checked
// as soon as it is whole.
asio::awaitable<std::string> read_reply(net::Stream& stream);

// What the command answers for a finished exchange (status and body).
AiChatResult read_chat_result(const ChatResponse& response, const std::string& model);

// The whole command after argument reading: "AI request timed out" when `limit` passes.
asio::awaitable<AiChatResult> ai_chat_completion(std::string base_url, std::string api_key, std::string model,
                                                 std::vector<AiChatMessage> messages, std::string anchors_pem,
                                                 std::chrono::milliseconds limit);

} // namespace brackwen::online
