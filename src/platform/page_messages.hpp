#pragma once

// The text of what the window shell hands its page bridge. Terminal output
// travels as base64 (a third over the bytes, against about three times for
// a JSON list of numbers); the page bridge turns it back into the bytes
// before the interface sees the message.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brackwen::shell {

// {"kind":"channel","id":N,"message":<message_json>}
std::string page_channel_message(std::uint32_t channel, std::string_view message_json);

// {"kind":"data","id":N,"b64":"..."}: the channel message {"type":"data","bytes":[...]}.
std::string page_data_message(std::uint32_t channel, std::span<const std::uint8_t> bytes);

} // namespace brackwen::shell
