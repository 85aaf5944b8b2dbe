// Compiled by ctest with -DCASE=n: each case is a command row that disagrees
// with its declaration and must stop the build; case 0 agrees and must compile.

#include "commands/router.hpp"

namespace brackwen {

struct Probe {
    std::string id;
    std::optional<std::string> note;
#if CASE == 5
    bool added_without_a_field = false;
#endif
};

template <>
struct RecordDecl<Probe> {
    static constexpr std::string_view name = "probe";
    static constexpr Crosses crosses = Crosses::in;
    using Result = std::vector<std::string>;
    static constexpr auto fields = std::tuple{field("id", &Probe::id), field("note", &Probe::note)};
};

// Declared as a record, without a result: not a command.
struct NotACommand {
    std::string id;
};
template <>
struct RecordDecl<NotACommand> {
    static constexpr std::string_view name = "NotACommand";
    static constexpr Crosses crosses = Crosses::in;
    static constexpr auto fields = std::tuple{field("id", &NotACommand::id)};
};

void add_probe(CommandTable& table) {
#if CASE == 1
    // A loop answering another type than its declaration names.
    table.add_loop<Probe>([](auto& call) { return call.args().id; });
#elif CASE == 2
    table.add_task<Probe>(Runs::task, [](auto call) -> asio::awaitable<std::string> { co_return call.args().id; });
#elif CASE == 3
    // An argument read by a key of its own, past the declaration.
    table.add_loop<Probe>([](auto& call) { return std::vector<std::string>{call.template arg<std::string>("id")}; });
#elif CASE == 4
    table.add_loop<NotACommand>([](auto&) {});
#else
    table.add_loop<Probe>([](auto& call) {
        auto args = call.args();
        return std::vector<std::string>{args.id, args.note.value_or("")};
    });
    table.add_task<Probe>(Runs::task, [](auto call) -> asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{call.args().id};
    });
#endif
}

} // namespace brackwen
