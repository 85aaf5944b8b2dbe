/*
 * Reads parsed JSON values and words their failures. Each failure helper throws ReadError with a
 * message naming what was found, worded by describe and format_float, and what was expected.
 * parse_call goes through parse_call_json, which may keep long lists of byte values as binary
 * values. holds_byte_list and expand_byte_lists turn those back into lists of numbers, and the
 * byte vector reader accepts either form. parse_bounded instead parses with a callback that stops
 * keeping values past max_depth and marks repeated keys.
 */
#include "core/json_read.hpp"

#include "core/call_json.hpp"
#include "core/json_keys.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brackwen::json {

namespace {

// Debug-style quoting of a text inside failure messages.
std::string quote_debug(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace

std::string format_float(double d) {
    // Zero has no leading digit for the steps below, and only the sign bit tells -0.0 from 0.0.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // With no precision given, to_chars writes the shortest digits that read back as d, e.g.
    // 1234.5 as "1.2345e+03"; the digits and the power of ten are then taken apart.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string sign;
    if (sci.front() == '-') { sign = "-"; sci.remove_prefix(1); }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1; // 10^(kk-1) <= |d| < 10^kk
    int exponent = kk - length;
    std::string out = sign;
    // Whole numbers of up to 16 digits get zeros and ".0": 1e15 has digits "1", kk 16 and exponent
    // 15, giving "1000000000000000.0".
    if (exponent >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(exponent), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

// Containers are named only by kind, so a failure message never carries their contents.
std::string describe(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + quote_debug(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
    }
    return "unknown";
}

void invalid_type(const Value& found, std::string_view expected) {
    throw ReadError("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

void invalid_value(std::string_view found, std::string_view expected) {
    throw ReadError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t n, std::string_view expected) {
    throw ReadError("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void missing_field(std::string_view key) { throw ReadError("missing field `" + std::string(key) + "`"); }

// The expected list is worded by its count: none, one, two joined by "or", or three and more as
// "one of" a comma list.
void unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
    std::string msg = "unknown variant `" + std::string(text) + "`, ";
    if (variants.empty()) {
        msg += "there are no variants";
    } else if (variants.size() == 1) {
        msg += "expected `" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
        msg += "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
        msg += "expected one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(variants[i]) + "`";
        }
    }
    throw ReadError(msg);
}

std::string read_content(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::string read_string(const Value& v) {
    // Only a string is checked for NUL here; any other type falls through to read_content, which
    // reports it as a wrong type.
    if (v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos)
        invalid_value(describe(v), "a string without NUL characters");
    return read_content(v);
}

std::string too_deep_text() { return "JSON nested deeper than " + std::to_string(max_depth) + " levels"; }

Value parse_bounded(std::string_view text) {
    bool too_deep = false;
    RepeatedKeyMarker<Value> repeated;
    auto limit = [&too_deep, &repeated](int depth, Value::parse_event_t event, Value& parsed) {
        // The flag is set at the first container opened at a depth of max_depth or more, and it
        // stays set. Every later event then returns false, so nothing more is kept, and the parse
        // is refused below.
        if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            too_deep = true;
        // The marker sees events only while under the limit.
        if (!too_deep) repeated.on_event(event, parsed);
        return !too_deep; // past the limit nothing more is kept
    };
    // With exceptions off, a text that is not JSON comes back as a discarded value rather than
    // throwing.
    Value v = Value::parse(text, limit, false);
    if (too_deep) throw ReadError(too_deep_text());
    return v;
}

bool nested_deeper_than(const Value& v, std::size_t limit) {
    if (!v.is_structured()) return false;
    // The outermost container counts as depth 1, so [[1]] is deeper than 1. An explicit stack
    // keeps deep nesting off the call stack.
    std::vector<std::pair<const Value*, std::size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (depth > limit) return true;
        // Only containers are walked: a long list of numbers costs one look each.
        for (const auto& child : *value)
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

Value parse_call(std::string_view text) {
    // Unlike parse_bounded, repeated keys are marked by the builder and long byte lists become
    // binary values. Only depth throws here; a text that is not JSON returns the discarded value.
    auto parsed = shell::parse_call_json(text, max_depth);
    if (parsed.too_deep) throw ReadError(too_deep_text());
    return std::move(parsed.value);
}

bool holds_byte_list(const Value& v) {
    if (v.is_binary()) return true;
    if (!v.is_structured()) return false;
    std::vector<const Value*> todo{&v};
    while (!todo.empty()) {
        const Value* value = todo.back();
        todo.pop_back();
        for (const auto& child : *value) {
            if (child.is_binary()) return true;
            if (child.is_structured()) todo.push_back(&child);
        }
    }
    return false;
}

Value expand_byte_lists(const Value& v) {
    if (v.is_binary()) {
        Value list = Value::array();
        for (auto b : v.get_binary()) list.push_back(static_cast<std::uint64_t>(b));
        return list;
    }
    // A value holding no binary part is returned as a copy. Otherwise the copy is walked and each
    // binary value is replaced by its numbers, e.g. bytes 1 and 2 become [1,2].
    if (!holds_byte_list(v)) return v;
    Value out = v;
    std::vector<Value*> todo{&out};
    while (!todo.empty()) {
        Value* value = todo.back();
        todo.pop_back();
        for (auto& child : *value) {
            // A binary child takes the first branch of the call, so this never recurses further.
            if (child.is_binary()) child = expand_byte_lists(child);
            else if (child.is_structured()) todo.push_back(&child);
        }
    }
    return out;
}

std::vector<std::uint8_t> Reader<std::vector<std::uint8_t>>::read(const Value& v) {
    // Either form a byte list can arrive in is accepted: a binary value left by parse_call, or a
    // plain list whose every element is read as one byte.
    if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Reader<std::uint8_t>::read(e));
    return out;
}

bool read_bool(const Value& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
    // nlohmann keeps non-negative parsed integers as unsigned and negative ones as signed. Both
    // are checked against max, and a negative number is reported as a wrong value, not a wrong
    // type.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) invalid_value(describe(v), expected);
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) invalid_value(describe(v), expected);
        return static_cast<std::uint64_t>(n);
    }
    // invalid_type always throws, so nothing is returned past it.
    invalid_type(v, expected);
}

std::size_t read_variant(const Value& v, std::span<const std::string_view> texts) {
    auto find = [&](const std::string& text) -> std::size_t {
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == text) return i;
        unknown_variant(text, texts);
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    // A variant may also come as a one-key map whose value is null, e.g. {"x": null} reads like
    // "x"; any other value under the key is refused.
    if (v.is_object()) {
        if (v.size() != 1) invalid_value("map", "map with a single key");
        auto it = v.begin();
        std::size_t index = find(it.key());
        if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
        return index;
    }
    invalid_type(v, "string or map");
}

} // namespace brackwen::json
