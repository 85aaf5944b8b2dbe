// Compiled by ctest with -DCASE=n: each case is a declaration that disagrees
// with its record and must stop the build; case 0 agrees and must compile.

#include "core/record_decl.hpp"

namespace brackwen {

struct Probe {
    std::string id;
    std::optional<std::string> note;
#if CASE == 1
    bool added_without_a_field = false;
#endif
};

template <>
struct RecordDecl<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr Crosses crosses = Crosses::both;
#if CASE == 2
    static constexpr auto fields = std::tuple{field("id", &Probe::id), field("id", &Probe::note)};
#elif CASE == 3
    static constexpr auto fields = std::tuple{field("id", &Probe::id, WhenAbsent::omitted), field("note", &Probe::note)};
#elif CASE == 4
    static constexpr auto fields = std::tuple{field("id", &Probe::id), field("last_note", &Probe::note)};
#elif CASE == 5
    static constexpr auto fields = std::tuple{field("id", &Probe::id)};
#else
    static constexpr auto fields = std::tuple{field("id", &Probe::id), field("note", &Probe::note)};
#endif
};

// Both the writer and the reader are held to the declaration.
std::string write_probe(const Probe& p) { return write_json(p); }
Probe read_probe(const json::Value& v) { return json::read<Probe>(v); }

} // namespace brackwen
