#pragma once

// nlohmann keeps only the last of two equal keys in an object. Readers that
// must refuse a repeated key learn of it from a marker this parse callback
// adds to such an object: its key is not valid UTF-8, so no parsed text can
// forge it, and its value lists the repeated keys.

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::json {

inline constexpr std::string_view repeated_keys_marker = "\xFF" "repeated";

template <class Json>
class RepeatedKeyMarker {
public:
    // Called from a parse callback for every event; returns nothing, keeps the value.
    void on_event(typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        switch (event) {
        case E::object_start: open_.emplace_back(); break;
        case E::key:
            if (!open_.empty() && parsed.is_string()) {
                auto& frame = open_.back();
                const auto& key = parsed.template get_ref<const std::string&>();
                if (!frame.seen.insert(key).second) frame.repeated.push_back(key);
            }
            break;
        case E::object_end:
            if (open_.empty()) break;
            if (!open_.back().repeated.empty() && parsed.is_object())
                parsed[std::string(repeated_keys_marker)] = open_.back().repeated;
            open_.pop_back();
            break;
        default: break;
        }
    }

private:
    struct Frame {
        std::set<std::string> seen;
        std::vector<std::string> repeated;
    };
    std::vector<Frame> open_;
};

// The keys that appeared more than once in this object of parsed input.
template <class Json>
std::vector<std::string> repeated_keys(const Json& object) {
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    auto it = object.find(std::string(repeated_keys_marker));
    if (it == object.end() || !it->is_array()) return keys;
    for (const auto& k : *it)
        if (k.is_string()) keys.push_back(k.template get<std::string>());
    return keys;
}

} // namespace brackwen::json
