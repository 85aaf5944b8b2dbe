/*
 * Turns text into its raw bytes, one element per char, for byte-buffer comparisons.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brackwen::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace brackwen::testing
