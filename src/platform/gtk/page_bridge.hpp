#pragma once

// What the window shell's files share about the page bridge: the script
// world and handler the page calls through, and the messages our
// web-process extension (web_extension.cpp) exchanges with the shell.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace brackwen::shell {

inline constexpr const char* bridge_world = "brackwen-bridge";
inline constexpr const char* bridge_handler = "brackwen";
inline constexpr const char* page_deliver_message = "brackwen.deliver";
inline constexpr const char* page_ready_message = "brackwen.ready";
inline constexpr const char* page_ring_message = "brackwen.ring";

// A value as JSON text; invalid UTF-8 from the system is replaced, never thrown on.
inline std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace brackwen::shell
