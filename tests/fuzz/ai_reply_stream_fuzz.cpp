/*
 * libFuzzer entry point that hands each input, viewed as text, to the ai_reply_stream body.
 */
#include "fuzz/server_input_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brackwen::fuzz::ai_reply_stream(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
