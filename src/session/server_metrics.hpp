#pragma once

// Samples of a Linux server's CPU, memory and root-disk figures: the script
// run over an exec channel of a live terminal's connection, and the pure
// parser of its three-line output.

#include "session/session_records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brackwen::session {

// The exec command, sent byte for byte as the server must run it.
std::string_view server_metrics_script();

// Throws Error with the parser's message (and, for bad UTF-8, the decoder's cause).
ServerMetricsSample parse_server_metrics(std::span<const std::uint8_t> output);
std::pair<std::uint64_t, std::uint64_t> parse_metrics_pair(std::string_view text);

// The decoder's description of the first ill-formed sequence; empty when the text is valid.
std::string utf8_error_description(std::string_view text);

} // namespace brackwen::session
