#pragma once

#include "uuid.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>

namespace brackwen {

struct PendingDesktopLaunch {
    Uuid profile_id;
    std::chrono::steady_clock::time_point queued_at;
};

// Host ids from launch links, waiting for the interface to take them.
struct DesktopLaunchQueue {
    static constexpr std::string_view type_name = "brackwen::desktop_launch::DesktopLaunchQueue";

    std::mutex mutex;
    std::deque<PendingDesktopLaunch> pending;
};

} // namespace brackwen
