#pragma once

// The installer download: streamed through a 32 KiB block into a staged
// file and a SHA-256 digest, checked, moved to its final name without ever
// replacing a file, then handed to the launcher.

#include "online/online_records.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::online {

inline constexpr std::uint64_t max_installer_bytes = 536870912;

std::string sanitize_file_name(std::string_view text);
std::string installer_file_name(std::string_view url);
bool sha256_hex_equal(std::string_view a, std::string_view b);

// "name (N).ext" for N > 0: the N-th name tried when `name` is taken.
std::string numbered_name(std::string_view name, int n);

struct DownloadJob {
    std::string url;
    std::optional<std::string> expected_sha256; // blank or absent: no check
    std::string anchors_pem;
    std::filesystem::path directory;
    asio::any_io_executor file_executor; // the blocking pool
    std::function<void(const UpdateProgress&)> progress;
    std::function<void(const std::string& path)> launch; // blocking; throws on failure
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// The final path. The staged file is gone on every failure, a time-out included.
asio::awaitable<std::string> download_installer(DownloadJob job);

// The command's steps after its checks: the URL, "connecting", the download
// under `limit` ("Timed out downloading update").
asio::awaitable<std::string> download_and_launch(DownloadJob job, std::chrono::milliseconds limit);

} // namespace brackwen::online
