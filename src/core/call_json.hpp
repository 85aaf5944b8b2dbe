#pragma once

// Parses the JSON of a command call in one pass: nesting past a depth is cut
// off (and said so), repeated keys are marked as RepeatedKeyMarker marks
// them, and a long list of byte values (a paste, a file's bytes) is kept as
// nlohmann's binary value instead of one JSON value per byte. A 10 MiB paste
// as a list of numbers took 160 MB and seconds as values; as bytes it is
// read at the speed of the text.

#include "core/json_keys.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::shell {

// Lists shorter than this stay lists: records in array form never get near it.
inline constexpr std::size_t byte_list_min = 16;

struct CallJson {
    nlohmann::json value; // discarded when the text is not JSON
    bool too_deep = false;
};

namespace detail {

template <class Json>
class CallJsonBuilder {
public:
    explicit CallJsonBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool b) { return add(Json(b)); }
    bool number_integer(typename Json::number_integer_t n) { return add(Json(n)); }
    bool number_unsigned(typename Json::number_unsigned_t n) {
        if (skipping_ == 0 && !open_.empty() && !open_.back().object && open_.back().bytes_only && n <= 0xFF) {
            open_.back().bytes.push_back(static_cast<std::uint8_t>(n));
            return true;
        }
        return add(Json(n));
    }
    bool number_float(typename Json::number_float_t d, const typename Json::string_t&) { return add(Json(d)); }
    bool string(typename Json::string_t& s) { return add(Json(std::move(s))); }
    bool binary(typename Json::binary_t& b) { return add(Json::binary(std::move(b))); }

    bool start_object(std::size_t) { return open(true); }
    bool key(typename Json::string_t& k) {
        if (skipping_ > 0) return true;
        auto& frame = open_.back();
        if (!frame.seen.insert(k).second) frame.repeated.push_back(k);
        frame.key = std::move(k);
        return true;
    }
    bool end_object() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        auto frame = std::move(open_.back());
        open_.pop_back();
        if (!frame.repeated.empty()) frame.value[std::string(json::repeated_keys_marker)] = frame.repeated;
        return add(std::move(frame.value));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        auto frame = std::move(open_.back());
        open_.pop_back();
        if (frame.bytes_only && frame.bytes.size() >= byte_list_min) return add(Json::binary(std::move(frame.bytes)));
        spill(frame);
        return add(std::move(frame.value));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        failed_ = true;
        return false;
    }

    CallJson result() {
        if (failed_) return {Json(Json::value_t::discarded), too_deep_};
        return {std::move(root_), too_deep_};
    }

private:
    struct Frame {
        Json value;
        bool object = false;
        std::string key;
        bool bytes_only = true; // every element so far a number 0 to 255
        std::vector<std::uint8_t> bytes;
        std::set<std::string> seen;
        std::vector<std::string> repeated;
    };

    bool open(bool object) {
        if (skipping_ > 0 || open_.size() >= max_depth_) {
            // Past the limit nothing more is kept, but the rest is still read.
            if (open_.size() >= max_depth_) too_deep_ = true;
            ++skipping_;
            return true;
        }
        Frame frame;
        frame.object = object;
        frame.value = object ? Json::object() : Json::array();
        open_.push_back(std::move(frame));
        return true;
    }
    // The bytes gathered so far become ordinary elements.
    static void spill(Frame& frame) {
        frame.bytes_only = false;
        for (auto b : frame.bytes) frame.value.push_back(Json(static_cast<typename Json::number_unsigned_t>(b)));
        frame.bytes.clear();
        frame.bytes.shrink_to_fit();
    }
    bool add(Json v) {
        if (skipping_ > 0) return true;
        if (open_.empty()) {
            root_ = std::move(v);
            return true;
        }
        auto& frame = open_.back();
        if (frame.object) {
            frame.value[frame.key] = std::move(v);
        } else {
            if (frame.bytes_only) spill(frame);
            frame.value.push_back(std::move(v));
        }
        return true;
    }

    std::size_t max_depth_;
    std::vector<Frame> open_;
    std::size_t skipping_ = 0;
    bool too_deep_ = false;
    bool failed_ = false;
    Json root_;
};

} // namespace detail

// Containers deeper than `max_depth` (the outermost is at depth 0) are left out.
inline CallJson parse_call_json(std::string_view text, std::size_t max_depth) {
    detail::CallJsonBuilder<nlohmann::json> builder(max_depth);
    nlohmann::json::sax_parse(text, &builder);
    return builder.result();
}

} // namespace brackwen::shell
