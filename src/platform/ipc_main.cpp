// brackwen-ipc: runs one command through the real router with a headless
// shell and prints every channel message and event as a
// JSON line, then the answer as {"ok":...} or {"err":...}.

#include "lib.hpp"
#include "platform/headless_shell.hpp"
#include "router.hpp"

#include <glib.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace brackwen;

namespace {

// Each line is written and flushed at once, so a reader on a pipe sees each message as it is sent
// rather than when the buffer fills.
void print_line(const json::Out& line) {
    std::string text = dump(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Parsing without exceptions gives a discarded value on bad JSON. Such text is printed as a JSON
// string instead of being dropped.
json::Out parse_or_text(const std::string& text) {
    auto v = json::Out::parse(text, nullptr, false);
    return v.is_discarded() ? json::Out(text) : v;
}

int usage() {
    std::fprintf(stderr, "usage: brackwen-ipc [--window LABEL] COMMAND JSON\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string window = "main";
    int i = 1;
    // "--window" counts only as the first argument and only when a label follows it. For example,
    // `--window side cmd {}` gives argc 5 and i 3, which leaves exactly two arguments.
    if (i + 1 < argc && std::string(argv[i]) == "--window") {
        window = argv[i + 1];
        i += 2;
    }
    if (argc - i != 2) return usage();
    std::string command = argv[i];
    auto payload = json::Value::parse(argv[i + 1], nullptr, false);
    if (payload.is_discarded()) {
        print_line({{"err", "Arguments are not valid JSON"}});
        return 2;
    }

    // "main" always exists. The chosen label is added so that routing to it finds a window, and a
    // repeated "main" simply collapses in the set.
    shell::HeadlessShell shell({"main", window});
    shell.set_observer([](const shell::HeadlessShell::Message& m) {
        json::Out line = json::Out::object();
        switch (m.kind) {
        case shell::HeadlessShell::Message::Kind::event:
            line["event"] = m.name;
            line["window"] = m.window;
            line["payload"] = parse_or_text(m.json);
            break;
        case shell::HeadlessShell::Message::Kind::channel:
            line["channel"] = m.channel;
            line["message"] = parse_or_text(m.json);
            break;
        case shell::HeadlessShell::Message::Kind::window_op:
            return; // recorded for tests, not part of the page's traffic
        }
        print_line(line);
    });

    Runtime runtime;
    App app(shell, runtime);
    manage_initial_states(app.states());
    Router router(app, build_command_table());
    setup(app, {argv[0]});

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int exit_code = 0;
    // The command is routed from inside the running loop, so work it posts to the main loop can
    // run.
    Runtime::post_main([&] {
        Invocation call;
        call.command = command;
        call.payload = std::move(payload);
        call.window = window;
        call.respond = [&, loop](bool ok, std::string answer) {
            // Printing the answer is posted to the main loop, so exit_code is set and the loop is
            // quit there, whatever thread calls respond.
            Runtime::post_main([&, loop, ok, answer = std::move(answer)] {
                json::Out line = json::Out::object();
                line[ok ? "ok" : "err"] = json::Out::parse(answer);
                print_line(line);
                exit_code = ok ? 0 : 1;
                g_main_loop_quit(loop);
            });
        };
        // When route returns false, the not-found error is printed and the loop is quit at once.
        if (!router.route(std::move(call))) {
            print_line({{"err", Router::not_found_text(command)}});
            exit_code = 1;
            g_main_loop_quit(loop);
        }
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The runtime is shut down only after the loop has ended and been released.
    runtime.shutdown();
    return exit_code;
}
