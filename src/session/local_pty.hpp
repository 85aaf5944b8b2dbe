#pragma once

// A shell on this machine in a pseudo-terminal. The master side is read and
// written through asio, so no thread ever blocks on a pty that a background
// job keeps open; the child is watched with waitpid on its own pid only.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::session {

inline constexpr std::uint32_t min_console_size = 1;
inline constexpr std::uint32_t max_console_size = 32767;

std::uint16_t clamp_console_size(std::uint32_t value);

// `$SHELL` when absolute and executable, else the account's shell, else /bin/sh.
std::string choose_local_shell();
// `cwd` when it names an existing folder, else `$HOME` when that does; nothing
// leaves the child in the program's own folder.
std::optional<std::string> choose_local_folder(const std::optional<std::string>& cwd);

struct LocalPtySpec {
    std::string shell;
    std::optional<std::string> folder;
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
};

// The master descriptor and the shell's pid; the caller owns both.
struct SpawnedPty {
    int master = -1;
    pid_t pid = -1;
};

// Opens the pty and starts the shell in it as the leader of a new session.
// Throws "Failed to open local PTY" or "Failed to spawn local shell"; an exec
// that fails is reported here, never as a started shell that exits at once.
SpawnedPty spawn_local_pty(const LocalPtySpec& spec);

// Applies a terminal size to the master; clamped like the opening size.
bool resize_local_pty(int master, std::uint32_t cols, std::uint32_t rows);

} // namespace brackwen::session
