#pragma once

// How a record that crosses the command boundary is declared, written and
// read. Each record is declared once (RecordDecl: its name, and per field the
// key, the member and how an absent value is written), in the records header
// of the subsystem that owns it; that one declaration drives the reader
// (arguments), the writer (answers, channel messages) and the interface's
// TypeScript types, which tools/gen_records_ts.cpp writes to
// ui/src/api/records.gen.ts from the list in commands/declared_records.hpp.

#include "core/json_read.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brackwen {

// ---- declarations --------------------------------------------------------

// Which way a record crosses: read from arguments, written in answers, or both.
enum class Crosses { in, out, both };
// How an absent optional value is written: as null, or with its key left out.
enum class WhenAbsent { null, omitted };

template <class R, class T>
struct Field {
    using Record = R;
    using Type = T;
    std::string_view key;
    T R::*member;
    WhenAbsent absent = WhenAbsent::null;
    std::span<const std::string_view> one_of{}; // a text's only values, for the interface's type
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, WhenAbsent absent = WhenAbsent::null) {
    return {key, member, absent, {}};
}
template <class R, std::size_t N>
constexpr Field<R, std::string> field(std::string_view key, std::string R::*member,
                                      const std::array<std::string_view, N>& one_of) {
    return {key, member, WhenAbsent::null, one_of};
}

// Specialised once per record: name, crosses, fields (a tuple in key order),
// and for an alternative of a tagged union its tag.
template <class R>
struct RecordDecl;
// Specialised once per enumeration: name, texts in value order, whether it is read.
template <class E>
struct EnumDecl;

template <class R>
concept DeclaredRecord = requires { RecordDecl<R>::fields; };
template <class E>
concept DeclaredEnum = requires { EnumDecl<E>::texts; };
template <class R>
concept ReadRecord = DeclaredRecord<R> && RecordDecl<R>::crosses != Crosses::out;

namespace detail {

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}

template <std::size_t N, class R>
void bind_every_member(R& r) {
    // Compiles only when the record has exactly N members: a member without a
    // field (or a field too many) stops the build here.
    // clang-format off
    if constexpr (N == 1) { [[maybe_unused]] auto& [a] = r; }
    else if constexpr (N == 2) { [[maybe_unused]] auto& [a, b] = r; }
    else if constexpr (N == 3) { [[maybe_unused]] auto& [a, b, c] = r; }
    else if constexpr (N == 4) { [[maybe_unused]] auto& [a, b, c, d] = r; }
    else if constexpr (N == 5) { [[maybe_unused]] auto& [a, b, c, d, e] = r; }
    else if constexpr (N == 6) { [[maybe_unused]] auto& [a, b, c, d, e, f] = r; }
    else if constexpr (N == 7) { [[maybe_unused]] auto& [a, b, c, d, e, f, g] = r; }
    else if constexpr (N == 8) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h] = r; }
    else if constexpr (N == 9) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i] = r; }
    else if constexpr (N == 10) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j] = r; }
    else if constexpr (N == 11) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k] = r; }
    else if constexpr (N == 12) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r; }
    else if constexpr (N == 13) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m] = r; }
    else if constexpr (N == 14) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = r; }
    else if constexpr (N == 15) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o] = r; }
    else if constexpr (N == 16) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = r; }
    else if constexpr (N == 17) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q] = r; }
    else if constexpr (N == 18) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s] = r; }
    else if constexpr (N == 19) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s, t] = r; }
    else if constexpr (N == 20) { [[maybe_unused]] auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, s, t, u] = r; }
    else static_assert(N == 0, "records of more than 20 fields need a longer binding here");
    // clang-format on
}

template <class Tuple, std::size_t... I>
constexpr bool distinct_fields(const Tuple& t, std::index_sequence<I...>) {
    bool ok = true;
    // (A record without fields uses neither lambda.)
    [[maybe_unused]] auto pair = [&](const auto& a, const auto& b, bool same_index) {
        if (same_index) return;
        if (a.key == b.key) ok = false;
        if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>)
            if (a.member == b.member) ok = false;
    };
    [[maybe_unused]] auto row = [&](const auto& a, std::size_t ia) { ((pair(a, std::get<I>(t), ia == I)), ...); };
    ((row(std::get<I>(t), I)), ...);
    return ok;
}

constexpr bool camel_case(std::string_view key) {
    if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

template <class Tuple, std::size_t... I>
constexpr bool camel_keys(const Tuple& t, std::index_sequence<I...>) {
    return (camel_case(std::get<I>(t).key) && ...);
}

template <class T>
constexpr bool omittable(const T& f) {
    return f.absent == WhenAbsent::null || json::is_optional<typename T::Type>;
}
template <class Tuple, std::size_t... I>
constexpr bool omits_only_optionals(const Tuple& t, std::index_sequence<I...>) {
    return (omittable(std::get<I>(t)) && ...);
}

} // namespace detail

// The key that names an alternative of a tagged union: "type" unless declared.
template <DeclaredRecord R>
constexpr std::string_view tag_key() {
    if constexpr (requires { RecordDecl<R>::tag_key; })
        return RecordDecl<R>::tag_key;
    else
        return "type";
}

template <DeclaredRecord R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordDecl<R>::fields)>>;

// What the declaration promises and the compiler holds it to.
template <DeclaredRecord R>
constexpr bool check_record() {
    constexpr auto& fields = RecordDecl<R>::fields;
    constexpr auto seq = std::make_index_sequence<field_count<R>>{};
    static_assert(detail::distinct_fields(fields, seq), "each key and member of a record is declared once");
    static_assert(detail::camel_keys(fields, seq), "record keys are camelCase");
    static_assert(detail::omits_only_optionals(fields, seq), "only an optional value can be left out");
    (void)&detail::bind_every_member<field_count<R>, R>;
    return true;
}


template <DeclaredEnum E>
constexpr std::string_view to_text(E v) {
    return EnumDecl<E>::texts[static_cast<std::size_t>(v)];
}

// ---- writing -------------------------------------------------------------

namespace json {

// Compact JSON text already written, answered as it is.
struct Text {
    std::string json;
};

// Appends a JSON string: only the quote, the backslash and controls are
// escaped; invalid UTF-8 is replaced rather than failing.
void append_string(std::string& out, std::string_view s);
void append_unsigned(std::string& out, std::uint64_t v);
void append_double(std::string& out, double v);

} // namespace json

namespace detail {
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_variant = false;
template <class... T>
inline constexpr bool is_variant<std::variant<T...>> = true;

inline void append_key(std::string& out, std::string_view key, bool& first) {
    // One append per key: a listing of thousands of records writes each key thousands of times.
    char text[64];
    std::size_t n = 0;
    if (!first) text[n++] = ',';
    first = false;
    if (key.size() > sizeof text - 4) {
        out.append(text, n).append(1, '"').append(key).append("\":");
        return;
    }
    text[n++] = '"';
    std::memcpy(text + n, key.data(), key.size()); // camelCase, nothing to escape
    n += key.size();
    text[n++] = '"';
    text[n++] = ':';
    out.append(text, n);
}
} // namespace detail

template <class T>
void append_json(std::string& out, const T& v);

template <DeclaredRecord R>
void append_fields(std::string& out, const R& r, bool& first) {
    static_assert(check_record<R>());
    detail::for_each_field(
        RecordDecl<R>::fields,
        [&](auto, const auto& f) {
            const auto& value = r.*f.member;
            if constexpr (json::is_optional<std::remove_cvref_t<decltype(value)>>)
                if (!value && f.absent == WhenAbsent::omitted) return;
            detail::append_key(out, f.key, first);
            append_json(out, value);
        },
        std::make_index_sequence<field_count<R>>{});
}

template <class T>
void append_json(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        json::append_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, double>) {
        json::append_double(out, v);
    } else if constexpr (std::is_unsigned_v<T>) {
        json::append_unsigned(out, v);
    } else if constexpr (DeclaredEnum<T>) {
        out += '"';
        out += to_text(v); // enumeration texts need no escaping
        out += '"';
    } else if constexpr (json::is_optional<T>) {
        if (v)
            append_json(out, *v);
        else
            out += "null";
    } else if constexpr (detail::is_vector<T>) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
    } else if constexpr (detail::is_variant<T>) {
        std::visit([&](const auto& alternative) { append_json(out, alternative); }, v);
    } else if constexpr (DeclaredRecord<T>) {
        out += '{';
        bool first = true;
        if constexpr (requires { RecordDecl<T>::tag; }) {
            detail::append_key(out, tag_key<T>(), first);
            out += '"';
            out += RecordDecl<T>::tag;
            out += '"';
        }
        append_fields(out, v, first);
        out += '}';
    } else {
        static_assert(!sizeof(T), "no JSON form declared for this type");
    }
}

// The whole compact JSON text of a value: the command-answer and channel-message form.
template <class T>
std::string write_json(const T& v) {
    std::string out;
    append_json(out, v);
    return out;
}
template <class T>
json::Text answer(const T& v) {
    return json::Text{write_json(v)};
}

// The record as a JSON value, for callers that build on it.
template <class T>
json::Out to_json(const T& v)
    requires(DeclaredRecord<T> || DeclaredEnum<T> || detail::is_variant<T> || detail::is_vector<T> ||
             json::is_optional<T>)
{
    return json::Out::parse(write_json(v));
}

// Compact JSON text; invalid UTF-8 in texts is replaced rather than failing.
std::string dump(const json::Out& v);

// ---- reading -------------------------------------------------------------

namespace detail {
template <DeclaredRecord R, std::size_t... I>
constexpr auto record_keys(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordDecl<R>::fields).key...};
}
template <DeclaredRecord R, std::size_t... I>
constexpr auto record_required(std::index_sequence<I...>) {
    using Fields = std::remove_cvref_t<decltype(RecordDecl<R>::fields)>;
    return std::array<bool, sizeof...(I)>{
        !json::is_optional<typename std::tuple_element_t<I, Fields>::Type>...};
}
} // namespace detail

} // namespace brackwen

namespace brackwen::json {

template <DeclaredEnum E>
    requires(EnumDecl<E>::read)
struct Reader<E> {
    static E read(const Value& v) { return static_cast<E>(read_variant(v, EnumDecl<E>::texts)); }
};

template <ReadRecord R>
struct Reader<R> {
    static R read(const Value& v) {
        static_assert(check_record<R>());
        constexpr auto seq = std::make_index_sequence<field_count<R>>{};
        static constexpr auto keys = detail::record_keys<R>(seq);
        static constexpr auto required = detail::record_required<R>(seq);
        R r{};
        read_record(v, RecordDecl<R>::name, keys, required, [&r](std::size_t i, const Value& value) {
            detail::for_each_field(
                RecordDecl<R>::fields,
                [&](auto index, const auto& f) {
                    if (index == i) r.*f.member = json::read<typename std::remove_cvref_t<decltype(f)>::Type>(value);
                },
                std::make_index_sequence<field_count<R>>{});
        });
        return r;
    }
};

} // namespace brackwen::json
