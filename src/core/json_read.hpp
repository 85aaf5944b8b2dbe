#pragma once

// Strict typed reading of command arguments. Failure texts follow the words
// the interface has always seen ("invalid type: ..., expected u16" and so on);
// every such word is built in json_read.cpp and nowhere else.

#include <nlohmann/json.hpp>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::json {

using Value = nlohmann::json;        // parsed input; object keys iterate sorted
using Out = nlohmann::ordered_json;  // written output; keys in insertion order

// A reader failure: the reason alone, before any "invalid args" wrapping.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a JSON value is named in failure texts: "boolean `true`", "integer `7`",
// "floating point `22.0`", "string \"x\"", "null", "sequence", "map".
std::string describe(const Value& v);

[[noreturn]] void invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// Shortest round-trip form of a double as the interface's JSON library prints it.
std::string format_float(double d);

// Deeper nesting than any record needs is refused before anything walks it:
// copying or printing such a value recurses once per level.
inline constexpr std::size_t max_depth = 256;
std::string too_deep_text(); // "JSON nested deeper than 256 levels"
// Parses text nested at most max_depth levels; a discarded value when the
// text is not JSON; ReadError (too_deep_text) when it nests deeper.
Value parse_bounded(std::string_view text);
// Walks without recursion.
bool nested_deeper_than(const Value& v, std::size_t limit);

// A command call's arguments as the harness reads them: like parse_bounded,
// and a long list of byte values kept as one binary value (see
// core/call_json.hpp), which the readers below take as that list.
Value parse_call(std::string_view text);
bool holds_byte_list(const Value& v);
// The value with every kept byte list turned back into a list of numbers.
Value expand_byte_lists(const Value& v);

// A text that reaches a C interface (a path, a host or user name, a secret)
// must not hold NUL: the C side would see only what comes before it.
std::string read_string(const Value& v);
// A text kept and sent as it is (a file's text, a document): NUL allowed.
std::string read_content(const Value& v);
bool read_bool(const Value& v);
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static std::string read(const Value& v) { return read_string(v); }
};
template <>
struct Reader<bool> {
    static bool read(const Value& v) { return read_bool(v); }
};
template <>
struct Reader<std::uint8_t> {
    static std::uint8_t read(const Value& v) {
        return static_cast<std::uint8_t>(read_unsigned(v, 0xFF, "u8"));
    }
};
template <>
struct Reader<std::uint16_t> {
    static std::uint16_t read(const Value& v) {
        return static_cast<std::uint16_t>(read_unsigned(v, 0xFFFF, "u16"));
    }
};
template <>
struct Reader<std::uint32_t> {
    static std::uint32_t read(const Value& v) {
        return static_cast<std::uint32_t>(read_unsigned(v, 0xFFFFFFFFu, "u32"));
    }
};
template <>
struct Reader<std::uint64_t> {
    static std::uint64_t read(const Value& v) { return read_unsigned(v, UINT64_MAX, "u64"); }
};
template <class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(const Value& v) {
        if (v.is_null()) return std::nullopt;
        return Reader<T>::read(v);
    }
};
template <>
struct Reader<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> read(const Value& v);
};
template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Value& v) {
        if (v.is_binary()) return Reader<std::vector<T>>::read(expand_byte_lists(v));
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(Reader<T>::read(e));
        return out;
    }
};

template <class T>
T read(const Value& v) {
    return Reader<T>::read(v);
}

// Enumerations: a string holding one of `texts`, or a one-entry object whose
// key is one of them and whose value is null. Returns the index of the text.
std::size_t read_variant(const Value& v, std::span<const std::string_view> texts);

// Reads a record given as an object (unknown keys ignored, required keys
// checked in table order) or as an array of exactly one element per field.
// `read_field(i, value)` stores field i; fields flagged optional may be absent.
template <std::size_t N, class ReadField>
void read_record(const Value& v, std::string_view record, const std::array<std::string_view, N>& keys,
                 const std::array<bool, N>& required, ReadField&& read_field) {
    if (v.is_object()) {
        std::bitset<N> seen;
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (keys[i] == it.key()) {
                    seen.set(i);
                    read_field(i, it.value());
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (required[i] && !seen.test(i)) missing_field(keys[i]);
        return;
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= v.size())
                invalid_length(i, "struct " + std::string(record) + " with " + std::to_string(N) + " elements");
            read_field(i, v[i]);
        }
        if (v.size() > N) invalid_length(v.size(), "fewer elements in array");
        return;
    }
    invalid_type(v, "struct " + std::string(record));
}

} // namespace brackwen::json
