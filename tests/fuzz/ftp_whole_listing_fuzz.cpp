/*
 * libFuzzer entry point that hands each input, viewed as text, to the ftp_whole_listing body.
 */
#include "fuzz/server_input_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brackwen::fuzz::ftp_whole_listing(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
