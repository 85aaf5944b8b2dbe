#pragma once

#include <filesystem>

namespace brackwen::profile_import {

// The other tools' files the import tests read.
inline const std::filesystem::path fixtures =
    std::filesystem::path(BRACKWEN_SOURCE_DIR) / "tests/fixtures/profile_import";

} // namespace brackwen::profile_import
