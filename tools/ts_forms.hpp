#pragma once

// The TypeScript form of a declared C++ type, shared by the generators of
// the records' and the commands' types.

#include "commands/command_decl.hpp"
#include "commands/declared_records.hpp"

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brackwen::ts {

inline std::string literal_union(std::span<const std::string_view> texts) {
    std::string out;
    for (auto t : texts) {
        if (!out.empty()) out += " | ";
        out += "\"" + std::string(t) + "\"";
    }
    return out;
}

template <class T>
inline constexpr bool is_channel = false;
template <class M>
inline constexpr bool is_channel<ChannelOf<M>> = true;

// Names of the records' types a form refers to, for the importing file.
using Named = std::set<std::string>;

template <class T>
std::string form(Named* named = nullptr) {
    auto name = [&](std::string_view n) {
        if (named) named->insert(std::string(n));
        return std::string(n);
    };
    // A text argument read its own way (RawText and the like) is still a text.
    if constexpr (std::is_same_v<T, std::string> || std::is_base_of_v<std::string, T>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<T>) return "number";
    // The bridge hands terminal bytes over as a Uint8Array; the harness's JSON has numbers.
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "number[] | Uint8Array";
    else if constexpr (detail::is_vector<T>) return form<typename T::value_type>(named) + "[]";
    else if constexpr (DeclaredEnum<T>) return name(EnumDecl<T>::name);
    else if constexpr (DeclaredRecord<T>) return name(RecordDecl<T>::name);
    else if constexpr (std::is_same_v<T, SessionEvent>) return name(session_event_name);
    else if constexpr (std::is_same_v<T, StartupStatus>) return name(startup_status_name);
    else if constexpr (is_channel<T>) return "Channel<" + form<typename T::Message>(named) + ">";
    else static_assert(!sizeof(T), "no TypeScript form for this type");
}

template <class F>
std::string field_form(const F& f, Named* named) {
    using T = typename F::Type;
    if constexpr (json::is_optional<T>) return form<typename T::value_type>(named);
    else if constexpr (std::is_same_v<T, std::string>) return f.one_of.empty() ? "string" : literal_union(f.one_of);
    else return form<T>(named);
}

// One "key: type" per field, in key order. What may be absent follows the
// way the record crosses: an argument may leave out an optional key or send
// null; an answer writes null, or leaves the key out where declared.
template <DeclaredRecord R>
std::vector<std::string> members(Crosses crosses, Named* named = nullptr) {
    std::vector<std::string> out;
    detail::for_each_field(
        RecordDecl<R>::fields,
        [&](auto, const auto& f) {
            using T = typename std::remove_cvref_t<decltype(f)>::Type;
            std::string key(f.key);
            std::string type = field_form(f, named);
            if constexpr (json::is_optional<T>) {
                if (crosses == Crosses::in) out.push_back(key + "?: " + type + " | null");
                else if (f.absent == WhenAbsent::omitted) out.push_back(key + "?: " + type);
                else out.push_back(key + ": " + type + " | null");
            } else {
                out.push_back(key + ": " + type);
            }
        },
        std::make_index_sequence<field_count<R>>{});
    return out;
}

//   TOOL FILE           write FILE
//   TOOL --check FILE   fail when FILE differs from what would be written
inline int write_or_check(int argc, char** argv, std::string_view tool, std::string_view source,
                          const std::string& text) {
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::cerr << "usage: " << tool << " [--check] FILE\n";
        return 2;
    }
    const std::string path = argv[argc - 1];
    if (check) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream committed;
        committed << in.rdbuf();
        if (in && committed.str() == text) return 0;
        std::cerr << path << " differs from " << source << "; regenerate it with: " << tool << " " << path << "\n";
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}

} // namespace brackwen::ts
