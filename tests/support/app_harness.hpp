#pragma once

#include "app/setup.hpp"
#include "platform/headless_shell.hpp"
#include "commands/channel_events.hpp"
#include "commands/router.hpp"

#include <future>
#include <string>

namespace brackwen::testing {

struct Answer {
    bool ok = false;
    json::Value value; // the answer's JSON (error text as a JSON string)
};

// A headless application with the real router; calls wait for their answer.
class AppHarness {
public:
    explicit AppHarness(std::set<std::string> windows = {"main", "other"}, bool initial_states = true)
        : shell(std::move(windows), data_message_json), app(shell, runtime), router(app, build_command_table()) {
        if (initial_states) manage_initial_states(app.states());
    }
    // Ends as the program does: sessions and route threads first, then the runtime.
    ~AppHarness() {
        teardown(app);
        runtime.shutdown();
    }

    Answer call(const std::string& command, const std::string& args_json, std::string window = "main") {
        return call_payload(command, json::Value::parse(args_json), std::optional<std::string>(std::move(window)));
    }

    Answer call_payload(const std::string& command, Payload payload, std::optional<std::string> window) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation inv;
        inv.command = command;
        inv.payload = std::move(payload);
        inv.window = std::move(window);
        inv.respond = [promise](bool ok, std::string text) { promise->set_value({ok, json::Value::parse(text)}); };
        if (!router.route(std::move(inv))) return {false, Router::not_found_text(command)};
        return future.get();
    }

    // The error text of a call that must fail.
    std::string error(const std::string& command, const std::string& args_json, std::string window = "main") {
        auto a = call(command, args_json, std::move(window));
        if (a.ok) return "<succeeded: " + a.value.dump() + ">";
        return a.value.get<std::string>();
    }

    shell::HeadlessShell shell;
    Runtime runtime;
    App app;
    Router router;
};

} // namespace brackwen::testing
