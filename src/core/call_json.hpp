#pragma once

// Parses the JSON of a command call: nesting past a depth is cut off (and
// said so), repeated keys are marked as RepeatedKeyMarker marks them, and a
// long list of byte values (a paste, a file's bytes) is kept as nlohmann's
// binary value instead of one JSON value per byte. A 10 MiB paste as a list
// of numbers took 160 MB and seconds as values; nlohmann's lexer still took
// seconds for its ten million numbers, so such lists are taken out of the
// text by a plain scan first and the parser sees each as an empty list.

#include "core/json_keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

// A list of byte values taken out of the text: the how-many-th '[' outside
// a string it began at, and its values.
struct TakenList {
    std::size_t ordinal = 0;
    std::vector<std::uint8_t> bytes;
};

struct ScannedCall {
    std::string text; // the text with each taken list as "[]"; empty when none was taken
    std::vector<TakenList> lists;
};

constexpr bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the list between a `[` and the first `]` after it (`list` is what
// lies between) when it holds nothing but integers of 0 to 255 in JSON's own
// form (no sign, fraction, exponent or leading zero), `byte_list_min` or
// more of them; anything else reads as nothing and is left to the parser.
// A read stops at the first character that does not belong to such a list,
// and that character is no `[`, so the scan around it stays linear.
inline std::vector<std::uint8_t> read_byte_list(std::string_view list) {
    const char* p = list.data();
    const char* const q = p + list.size();
    auto digit = [&] { return p != q && json_digit(*p); };
    auto skip_blanks = [&] {
        while (p != q && json_blank(*p)) ++p;
    };
    // The first values go here: a short list (or `[[[[`) allocates nothing,
    // and a list that fails early asks for little.
    std::uint8_t first[byte_list_min];
    constexpr std::size_t first_room = 64 * 1024;
    std::size_t count = 0;
    std::vector<std::uint8_t> out;
    skip_blanks();
    for (;;) {
        if (!digit()) return {};
        unsigned value = static_cast<unsigned>(*p++ - '0');
        if (digit()) {
            if (value == 0) return {};
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (digit()) {
                value = value * 10 + static_cast<unsigned>(*p++ - '0');
                if (value > 0xFF || digit()) return {};
            }
        }
        if (count < byte_list_min) {
            first[count++] = static_cast<std::uint8_t>(value);
            if (count == byte_list_min) {
                out.reserve(std::min<std::size_t>(first_room, static_cast<std::size_t>(q - p) / 2 + 1 + count));
                out.assign(first, first + byte_list_min);
            }
        } else {
            // Two characters per value at least: room for all at once, touched
            // only as far as it is written (fresh pages are costly, and a list
            // that grew by doubling touched them two and three times).
            if (out.size() == out.capacity()) out.reserve(out.size() + static_cast<std::size_t>(q - p) / 2 + 1);
            out.push_back(static_cast<std::uint8_t>(value));
        }
        skip_blanks();
        if (p == q) return count < byte_list_min ? std::vector<std::uint8_t>{} : std::move(out);
        if (*p++ != ',') return {};
        skip_blanks();
    }
}

// Takes every list of `byte_list_min` or more byte values out of the text.
// Outside strings JSON's tokens are plain, and a list replaced by "[]" is
// still a list where it stood: text that is not JSON stays not JSON, and the
// parser meets the same lists in the same order.
inline ScannedCall take_byte_lists(std::string_view text) {
    ScannedCall out;
    std::size_t ordinal = 0;
    std::size_t copied = 0; // text before this is in out.text
    std::size_t close = 0;  // the first `]` at or after the last look for one
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '[') continue;
        // Every `[` before a `]` found earlier ends its look there too.
        if (close <= i) close = text.find(']', i);
        if (close == std::string_view::npos) break; // never closed: not JSON
        auto bytes = read_byte_list(text.substr(i + 1, close - i - 1));
        if (!bytes.empty()) {
            out.text.append(text.substr(copied, i - copied));
            out.text += "[]";
            out.lists.push_back({ordinal, std::move(bytes)});
            copied = close + 1;
            i = close;
        }
        ++ordinal;
    }
    if (!out.lists.empty()) out.text.append(text.substr(copied));
    return out;
}

template <class Json>
class CallJsonBuilder {
public:
    CallJsonBuilder(std::size_t max_depth, std::vector<TakenList> taken)
        : max_depth_(max_depth), taken_(std::move(taken)) {}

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
    bool start_array(std::size_t) {
        bool was_taken = next_taken_ < taken_.size() && taken_[next_taken_].ordinal == arrays_;
        ++arrays_;
        bool opened = skipping_ == 0 && open_.size() < max_depth_;
        open(false);
        if (was_taken) {
            auto& list = taken_[next_taken_++];
            if (opened) open_.back().bytes = std::move(list.bytes);
            list.bytes = {};
        }
        return true;
    }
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
    std::vector<TakenList> taken_;
    std::size_t next_taken_ = 0;
    std::size_t arrays_ = 0; // lists begun so far, the scan's ordinals
    std::vector<Frame> open_;
    std::size_t skipping_ = 0;
    bool too_deep_ = false;
    bool failed_ = false;
    Json root_;
};

} // namespace detail

// Containers deeper than `max_depth` (the outermost is at depth 0) are left out.
inline CallJson parse_call_json(std::string_view text, std::size_t max_depth) {
    auto scanned = detail::take_byte_lists(text);
    std::string_view rest = scanned.lists.empty() ? text : std::string_view(scanned.text);
    detail::CallJsonBuilder<nlohmann::json> builder(max_depth, std::move(scanned.lists));
    nlohmann::json::sax_parse(rest, &builder);
    return builder.result();
}

} // namespace brackwen::shell
