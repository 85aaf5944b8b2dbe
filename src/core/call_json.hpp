#pragma once

// Parses the JSON of a command call: nesting past a depth is cut off (and
// said so), repeated keys are marked as RepeatedKeyMarker marks them, and a
// long list of byte values (a paste, a file's bytes) is kept as nlohmann's
// binary value instead of one JSON value per byte. A 10 MiB paste as a list
// of numbers took 160 MB and seconds as values; nlohmann's lexer still took
// seconds for its ten million numbers, so such lists are taken out of the
// text by a plain scan first and the parser sees each as an empty list.
// The scan also takes a text in pieces (CallJsonPieces), so that a window
// handed a long call in parts never holds all of its text at once.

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
    std::string text; // the text with each taken list as "[]"
    std::vector<TakenList> lists;
};

constexpr bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Takes every list of `byte_list_min` or more byte values out of a text
// handed over in pieces, in order: a list is the text between a `[` and the
// first `]` after it when it holds nothing but integers of 0 to 255 in
// JSON's own form (no sign, fraction, exponent or leading zero). Outside
// strings JSON's tokens are plain, and a list replaced by "[]" is still a
// list where it stood: text that is not JSON stays not JSON, and the parser
// meets the same lists in the same order. The scan never looks back, so a
// piece can go as soon as it is fed; only the text outside the lists is
// kept. A list that fails after its piece has gone is written back as the
// tokens it had read, which the parser reads as it would have read them.
class ByteListScanner {
public:
    // Keeping the whole: the caller keeps its text, fed as one piece, and
    // reads it itself when no list was taken (the scan copies none of it then).
    explicit ByteListScanner(bool keep_whole = false) : keep_whole_(keep_whole) {}

    // `to_come`: about how many characters are still to come, this piece's
    // included, or 0 when unknown; a list's room is reserved from it (and
    // grows past it when it was too few).
    void feed(std::string_view piece, std::size_t to_come = 0) {
        piece_ = piece;
        held_ = 0;
        hint_ = std::max(to_come, piece.size());
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (list_ == List::expect_value) {
                i = read_values(i);
                if (i == piece.size()) break;
            }
            char c = piece[i];
            if (list_ != List::none && list_step(c, i)) continue;
            if (escaped_) {
                escaped_ = false;
            } else if (in_string_) {
                if (c == '\\')
                    escaped_ = true;
                else if (c == '"')
                    in_string_ = false;
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '[') {
                list_ = List::expect_value;
                list_ordinal_ = ordinal_++;
                list_at_ = i;
                count_ = 0;
            }
        }
        if (list_ != List::none) {
            // The list goes on in the next piece: the text before it is written now.
            if (list_at_ != npos) out_.text.append(piece.substr(held_, list_at_ - held_));
            list_at_ = npos;
        } else if (keep_whole_) {
            tail_ = piece.substr(held_);
        } else {
            out_.text.append(piece.substr(held_));
        }
        piece_ = {};
    }

    // The text with each taken list as "[]" (empty when keeping the whole
    // and no list was taken) and the lists.
    ScannedCall finish() {
        if (keep_whole_ && out_.lists.empty()) return {};
        out_.text.append(tail_);
        // Never closed: not JSON, and written back so that it stays so.
        if (list_ != List::none) out_.text += read_so_far();
        list_ = List::none;
        return std::move(out_);
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;
    enum class List { none, expect_value, in_number, after_value };

    // Reads `c` (at `i` of this piece) as part of the open list; false when
    // the list fails there and `c` is to be read as plain text.
    bool list_step(char c, std::size_t i) {
        switch (list_) {
        case List::expect_value:
            if (json_blank(c)) return true;
            if (!json_digit(c)) return fail(i);
            number_ = static_cast<unsigned>(c - '0');
            list_ = List::in_number;
            return true;
        case List::in_number:
            if (json_digit(c)) {
                unsigned next = number_ * 10 + static_cast<unsigned>(c - '0');
                if (number_ == 0 || next > 0xFF) return fail(i);
                number_ = next;
                return true;
            }
            push(static_cast<std::uint8_t>(number_), i);
            list_ = List::after_value;
            blank_after_ = false;
            [[fallthrough]];
        case List::after_value:
            if (json_blank(c)) {
                blank_after_ = true;
                return true;
            }
            if (c == ',') {
                list_ = List::expect_value;
                return true;
            }
            if (c != ']' || count_ < byte_list_min) return fail(i);
            if (list_at_ != npos) out_.text.append(piece_.substr(held_, list_at_ - held_));
            out_.text += "[]";
            out_.lists.push_back({list_ordinal_, std::move(bytes_)});
            bytes_ = {};
            held_ = i + 1;
            list_ = List::none;
            list_at_ = npos;
            return true;
        case List::none: break;
        }
        return false;
    }

    // The run of "value," an open list mostly is, read in a tight loop from
    // `i`; the rest (blanks, the last value, a piece's end, anything else) is
    // left to list_step. Answers where that begins.
    std::size_t read_values(std::size_t i) {
        const char* const begin = piece_.data();
        const char* p = begin + i;
        const char* const end = begin + piece_.size();
        for (;;) {
            const char* value = p;
            if (p == end || !json_digit(*p)) break;
            unsigned number = static_cast<unsigned>(*p++ - '0');
            if (p != end && json_digit(*p) && number != 0) {
                number = number * 10 + static_cast<unsigned>(*p++ - '0');
                if (p != end && json_digit(*p)) number = number * 10 + static_cast<unsigned>(*p++ - '0');
            }
            if (number > 0xFF || p == end || *p != ',') {
                p = value;
                break;
            }
            ++p;
            push(static_cast<std::uint8_t>(number), static_cast<std::size_t>(p - begin));
        }
        return static_cast<std::size_t>(p - begin);
    }

    bool fail(std::size_t i) {
        // Begun in this piece, the list's text is still here to be kept as it
        // is; begun in an earlier one, it is written back as read.
        if (list_at_ == npos) {
            out_.text += read_so_far();
            held_ = i;
        }
        list_ = List::none;
        list_at_ = npos;
        bytes_ = {};
        return false;
    }

    // The open list's text as far as it was read, in tokens that read the
    // same: its values, and a blank where one ended a value ("1 2" is no "12").
    std::string read_so_far() const {
        std::string text = "[";
        for (std::size_t k = 0; k < count_; ++k) {
            if (k) text += ',';
            text += std::to_string(k < byte_list_min ? first_[k] : bytes_[k]);
        }
        if (list_ == List::expect_value && count_ > 0) text += ',';
        if (list_ == List::in_number) text += (count_ > 0 ? "," : "") + std::to_string(number_);
        if (list_ == List::after_value && blank_after_) text += ' ';
        return text;
    }

    void push(std::uint8_t value, std::size_t i) {
        // The first values go here: a short list (or `[[[[`) allocates nothing,
        // and a list that fails early asks for little.
        if (count_ < byte_list_min) {
            first_[count_++] = value;
            if (count_ == byte_list_min) {
                constexpr std::size_t first_room = 64 * 1024;
                bytes_.reserve(std::min(first_room, left(i) / 2 + 1 + count_));
                bytes_.assign(first_, first_ + byte_list_min);
            }
            return;
        }
        // Two characters per value at least: room for all at once, touched
        // only as far as it is written (fresh pages are costly, and a list
        // that grew by doubling touched them two and three times).
        if (bytes_.size() == bytes_.capacity()) bytes_.reserve(bytes_.size() + left(i) / 2 + 1);
        bytes_.push_back(value);
        ++count_;
    }
    std::size_t left(std::size_t i) const { return hint_ > i ? hint_ - i : 1; }

    bool keep_whole_;
    ScannedCall out_;
    std::string_view piece_;
    std::string_view tail_;   // keeping the whole: the text after the last taken list
    std::size_t held_ = 0;    // this piece's text before it is in out_.text
    std::size_t hint_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    std::size_t ordinal_ = 0; // `[` outside strings so far

    List list_ = List::none;
    std::size_t list_ordinal_ = 0;
    std::size_t list_at_ = npos; // its `[` in this piece, npos when begun in an earlier one
    unsigned number_ = 0;
    bool blank_after_ = false;
    std::size_t count_ = 0;
    std::uint8_t first_[byte_list_min] = {};
    std::vector<std::uint8_t> bytes_;
};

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

namespace detail {

inline CallJson parse_scanned(std::string_view rest, std::vector<TakenList> lists, std::size_t max_depth) {
    CallJsonBuilder<nlohmann::json> builder(max_depth, std::move(lists));
    nlohmann::json::sax_parse(rest, &builder);
    return builder.result();
}

} // namespace detail

// Containers deeper than `max_depth` (the outermost is at depth 0) are left out.
inline CallJson parse_call_json(std::string_view text, std::size_t max_depth) {
    detail::ByteListScanner scanner(true);
    scanner.feed(text, text.size());
    auto scanned = scanner.finish();
    std::string_view rest = scanned.lists.empty() ? text : std::string_view(scanned.text);
    return detail::parse_scanned(rest, std::move(scanned.lists), max_depth);
}

// A call's text handed over in pieces, in order, and parsed as
// parse_call_json parses it whole; meanwhile only the text outside byte
// lists and the lists' values are kept.
class CallJsonPieces {
public:
    // `to_come`: about how many characters are still to come, this piece's included, or 0.
    void add(std::string_view piece, std::size_t to_come = 0) { scanner_.feed(piece, to_come); }
    // After the last piece.
    CallJson parse(std::size_t max_depth) {
        auto scanned = scanner_.finish();
        return detail::parse_scanned(scanned.text, std::move(scanned.lists), max_depth);
    }

private:
    detail::ByteListScanner scanner_;
};

} // namespace brackwen::shell
