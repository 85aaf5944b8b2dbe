#pragma once

// What the update commands share: where the manifest lives, the anchors and
// limits (the program's fixed values; the test mains may point them at
// loopback peers), and the last successful check, which alone decides what
// may be downloaded and launched.

#include "net/tls_context.hpp"
#include "online/update_check.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::online {

inline constexpr std::string_view update_host = "updates.tarnfield.com";
inline constexpr std::string_view manifest_url = "https://updates.tarnfield.com/latest.json";
// The manifest entry this build downloads: the one place the platform is named.
inline constexpr std::string_view platform_key = "linux-x86_64";

struct OnlineSettings {
    std::string manifest_url{online::manifest_url};
    std::string anchors_pem{net::builtin_anchors_pem()};
    std::chrono::milliseconds check_limit{std::chrono::seconds(12)};
    std::chrono::milliseconds download_limit{std::chrono::seconds(300)};
    std::chrono::milliseconds ai_limit{std::chrono::seconds(90)};
};

struct CheckedRelease {
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;
    std::optional<std::string> homepage;
};

class UpdaterState {
public:
    static constexpr std::string_view type_name = "UpdaterState";

    OnlineSettings settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void set_settings(OnlineSettings s) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(s);
    }
    std::optional<CheckedRelease> last_check() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    // The home page the last successful check named, when `uri` is that page;
    // it, not the page's text, is what goes to the desktop.
    std::optional<std::string> release_page_for(std::string_view uri) const {
        std::lock_guard lock(mutex_);
        if (last_ && last_->homepage && is_same_web_page(*last_->homepage, uri)) return last_->homepage;
        return std::nullopt;
    }
    void remember(CheckedRelease release) {
        std::lock_guard lock(mutex_);
        last_ = std::move(release);
    }

private:
    mutable std::mutex mutex_;
    OnlineSettings settings_;
    std::optional<CheckedRelease> last_;
};

} // namespace brackwen::online
