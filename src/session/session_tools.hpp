#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brackwen {

struct Socks5ProxyEntry;
struct LocalForwardEntry;

// Proxies and forwards running over live sessions, and the bound on concurrent metric samples.
struct SessionToolsState {
    static constexpr std::string_view type_name = "brackwen::session_tools::SessionToolsState";
    static constexpr int max_samples = 8;

    std::mutex forwards_mutex;
    std::map<std::string, std::shared_ptr<LocalForwardEntry>> forwards;
    std::mutex proxies_mutex;
    std::map<std::string, std::shared_ptr<Socks5ProxyEntry>> proxies;
    std::atomic<int> sample_permits{max_samples};

    // Takes a sample permit without waiting.
    bool try_take_sample_permit() {
        int n = sample_permits.load();
        while (n > 0)
            if (sample_permits.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void give_sample_permit() { sample_permits.fetch_add(1); }
};

} // namespace brackwen
