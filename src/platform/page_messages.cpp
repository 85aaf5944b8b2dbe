#include "platform/page_messages.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>

namespace brackwen::shell {

std::string page_channel_message(std::uint32_t channel, std::string_view message_json) {
    std::string out = R"({"kind":"channel","id":)";
    out += std::to_string(channel);
    out += R"(,"message":)";
    out += message_json;
    out += '}';
    return out;
}

std::string page_data_message(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
    std::string out = "d" + std::to_string(channel) + ":";
    std::size_t at = out.size();
    out.resize(at + 4 * ((bytes.size() + 2) / 3) + 1); // EVP_EncodeBlock also writes a NUL
    // It takes an int length: whole groups of three at a time, so no padding falls inside.
    constexpr std::size_t piece = std::size_t{3} << 28;
    for (std::size_t done = 0; done < bytes.size(); done += piece) {
        std::size_t n = std::min(piece, bytes.size() - done);
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                       bytes.data() + done, static_cast<int>(n)));
    }
    out.resize(at);
    return out;
}

std::string page_literal(std::string_view text) {
    if (text.starts_with('d')) {
        // Data: digits, a colon and the base64 alphabet, none of which needs escaping.
        std::string out;
        out.reserve(text.size() + 2);
        out += '"';
        out += text;
        out += '"';
        return out;
    }
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace brackwen::shell
