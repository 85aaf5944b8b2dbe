// What every alternated bench prints beside its figures: the machine's load
// when a run starts, and min, median and max of each side's runs.
#pragma once

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

// The 1, 5 and 15 minute load averages.
inline std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// min, median, max
inline std::array<double, 3> spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
