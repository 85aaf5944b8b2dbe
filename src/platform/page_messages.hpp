#pragma once

// The text of what the window shell hands its page bridge. Each message is a
// text the page module reads; the shell delivers a batch of them as one
// script, each text a JavaScript string literal, so the isolated world can
// pass them on without parsing them. Terminal output is "d<channel>:<base64>"
// (a third over the bytes, against about three times for a JSON list of
// numbers, and no JSON to parse in the page); everything else is JSON text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brackwen::shell {

// {"kind":"channel","id":N,"message":<message_json>}
std::string page_channel_message(std::uint32_t channel, std::string_view message_json);

// "d<channel>:<base64>": the channel message {"type":"data","bytes":[...]}.
std::string page_data_message(std::uint32_t channel, std::span<const std::uint8_t> bytes);

// `text` as a JavaScript string literal (JSON string rules; a data message
// needs no escapes, so it is only quoted).
std::string page_literal(std::string_view text);

} // namespace brackwen::shell
