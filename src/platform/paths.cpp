/*
 * Resolves per-user directories from environment variables, falling back to the password database
 * for the home directory. Each function returns nothing when no absolute path can be found.
 */
#include "platform/paths.hpp"


#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brackwen::paths {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables both count as absent.
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    // Relative values are invalid in the XDG rules; ignore them.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

} // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When `sysconf` gives no positive hint, a 16384-byte buffer is used instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // The call must succeed, find an entry and give a non-empty home directory.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
    // An absolute `XDG_DATA_HOME` wins over the home-based default. Whether the directory exists
    // is not checked.
    if (auto x = absolute_env("XDG_DATA_HOME")) return *x / std::string(app_identifier);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / std::string(app_identifier);
}

std::optional<std::filesystem::path> download_dir() {
    if (auto d = absolute_env("XDG_DOWNLOAD_DIR")) return d;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Downloads";
}

} // namespace brackwen::paths
