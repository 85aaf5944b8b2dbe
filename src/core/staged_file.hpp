#pragma once

// A file that replaces a user's file is written beside it first: a fresh
// ".brackwen-{uuid}.tmp" sibling created exclusively, synced, then renamed
// over the target. On failure the staged file is gone and the target as it was.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace brackwen {

// Throws Error with the operating system's text of the step that failed.
void write_staged_file(const std::string& target, std::string_view bytes, mode_t mode);

} // namespace brackwen
