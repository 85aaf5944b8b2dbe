#pragma once

// The update check: fetch latest.json, read it strictly, compare versions
// and pick this platform's asset.

#include "online/online_records.hpp"

#include <asio.hpp>

#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::online {

struct PlatformAsset {
    std::string url;
    std::optional<std::string> sha256;
};

struct UpdateManifest {
    std::string version;
    std::optional<std::string> pub_date;
    bool mandatory = false;
    std::string notes;
    std::optional<std::string> notes_en;
    std::optional<std::string> homepage;
    std::map<std::string, PlatformAsset> platforms;
};

// Throws Error("Invalid update manifest JSON") with the reader's reason below.
UpdateManifest parse_update_manifest(std::string_view text);

struct ParsedVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
};
std::optional<ParsedVersion> parse_version(std::string_view text);
bool is_newer_version(std::string_view current, std::string_view latest);

UpdateCheckResult build_check_result(const UpdateManifest& manifest, std::string_view manifest_url);

// The manifest body: status 2xx, at most 262144 bytes as received, chunked decoded.
asio::awaitable<std::string> fetch_update_manifest(std::string url, std::string anchors_pem);

// Whether `requested`, an address as the web view reports it, is the page
// `homepage` names. WebKit lower-cases the host, drops the default port and
// writes an empty path as "/"; nothing else is forgiven.
bool is_same_web_page(std::string_view homepage, std::string_view requested);

// fetch + parse + build under `limit`; "Timed out checking {host}" when it passes.
asio::awaitable<UpdateCheckResult> check_for_update(std::string manifest_url, std::string anchors_pem,
                                                    std::chrono::milliseconds limit);

} // namespace brackwen::online
