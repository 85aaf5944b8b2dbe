/*
 * libFuzzer entry point that hands each input, viewed as text, to the backup_envelope body.
 */
#include "fuzz/vault_tools_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brackwen::fuzz::backup_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
