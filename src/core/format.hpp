#pragma once

// "{}" placeholders filled in order; the message templates read as written.

#include <sstream>
#include <string>
#include <string_view>

namespace brackwen {

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::ostringstream out;
    auto put_next = [&](const auto& arg) {
        auto at = pattern.find("{}");
        if (at == std::string_view::npos) return;
        out << pattern.substr(0, at) << arg;
        pattern.remove_prefix(at + 2);
    };
    (put_next(args), ...);
    out << pattern;
    return out.str();
}

} // namespace brackwen
