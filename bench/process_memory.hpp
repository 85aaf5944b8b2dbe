#pragma once

// This process's memory as the kernel counts it, in KiB (-1 when unreadable).

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

inline long proc_status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return -1;
}

inline long resident_kib() { return proc_status_kib("VmRSS:"); }

// Peak resident memory since the process started or the peak was last reset.
inline long peak_kib() { return proc_status_kib("VmHWM:"); }
