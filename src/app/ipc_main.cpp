// brackwen-ipc: runs one command through the real router with a headless
// shell and prints every channel message and event as a
// JSON line, then the answer as {"ok":...} or {"err":...}.
// With --script (or no command) it reads calls as JSON lines on standard
// input and runs them in order, each waiting for its answer. Dialog answers
// are queued ahead: `--dialog PATH`, or the lines {"dialog":["/p"]} (the
// chosen paths), {"dialog":null} (cancel), {"dialog":{"uri":"sftp://h/x"}}
// (a choice that is no local path).

#include "app/setup.hpp"
#include "platform/headless_shell.hpp"
#include "commands/channel_events.hpp"
#include "commands/router.hpp"
#include "app/online_test_hooks.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <future>
#include <thread>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace brackwen;

namespace {

// Every printed line, so a script can wait for one.
struct Printed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string last_prompt_id; // of the last "ssh-auth-prompt" event
};
Printed printed;

void print_line(const json::Out& line) {
    std::string text = dump(line);
    {
        std::lock_guard lock(printed.mutex);
        if (line.contains("event") && line["event"] == "ssh-auth-prompt" && line["payload"].contains("id"))
            printed.last_prompt_id = line["payload"]["id"].get<std::string>();
        printed.lines.push_back(text);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    printed.changed.notify_all();
}

// True once a printed line contains every one of `texts`.
bool wait_for_text(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
    std::unique_lock lock(printed.mutex);
    return printed.changed.wait_for(lock, limit, [&] {
        for (const auto& l : printed.lines)
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return l.find(t) != std::string::npos; }))
                return true;
        return false;
    });
}

json::Out parse_or_text(const std::string& text) {
    auto v = json::Out::parse(text, nullptr, false);
    return v.is_discarded() ? json::Out(text) : v;
}

int usage() {
    std::fprintf(stderr, "usage: brackwen-ipc [--window LABEL] [--dialog PATH]... COMMAND JSON\n"
                         "       brackwen-ipc [--script] < calls.jsonl\n");
    return 2;
}

struct ScriptError {
    std::string text;
};

// "$N" as a whole string value stands for the answer of the script's N-th
// call, "$prompt" for the id of the last "ssh-auth-prompt" event.
json::Value substitute(const json::Value& v, const std::vector<json::Value>& answers) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "$prompt") {
            std::lock_guard lock(printed.mutex);
            if (printed.last_prompt_id.empty()) throw ScriptError{"no ssh-auth-prompt yet"};
            return printed.last_prompt_id;
        }
        // "$$..." is the text with one "$" less, for values that begin with "$" themselves.
        if (s.starts_with("$$")) return s.substr(1);
        // "$N.key" picks one key of an object answer.
        if (s.size() < 2 || s[0] != '$') return v;
        auto dot = s.find('.');
        auto number = s.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return v;
        std::size_t n = std::stoul(number);
        if (n == 0 || n > answers.size()) throw ScriptError{"no answer " + s + " yet"};
        if (dot == std::string::npos) return answers[n - 1];
        auto key = s.substr(dot + 1);
        if (!answers[n - 1].is_object() || !answers[n - 1].contains(key)) throw ScriptError{"no key " + s};
        return answers[n - 1][key];
    }
    if (v.is_array() || v.is_object()) {
        json::Value out = v;
        for (auto it = out.begin(); it != out.end(); ++it) *it = substitute(*it, answers);
        return out;
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    std::string window = "main";
    int i = 1;
    bool script = argc == 1;
    if (argc == 2 && std::string(argv[1]) == "--script") script = true;
    std::vector<std::string> dialog_paths;
    while (!script && i + 1 < argc && (std::string(argv[i]) == "--window" || std::string(argv[i]) == "--dialog")) {
        if (std::string(argv[i]) == "--window") window = argv[i + 1];
        else dialog_paths.emplace_back(argv[i + 1]);
        i += 2;
    }
    if (!script && argc - i != 2) return usage();
    std::string command = script ? std::string() : argv[i];
    json::Value payload;
    if (!script) {
        try {
            payload = json::parse_call(argv[i + 1]);
        } catch (const json::ReadError&) {
            print_line({{"err", Router::too_deep_arguments_text(command)}});
            return 1;
        }
        if (payload.is_discarded()) {
            print_line({{"err", "Arguments are not valid JSON"}});
            return 2;
        }
    }

    shell::HeadlessShell shell({"main", "other", window}, data_message_json);
    for (const auto& p : dialog_paths) shell.queue_dialog_answer(p);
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
    apply_online_test_hooks(app.states());
    Router router(app, build_command_table());
    setup(app, {argv[0]});

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int exit_code = 0;
    // One call from any thread, answered as (ok, answer JSON text).
    auto call_on_main = [&](std::string name, json::Value args, std::string label) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        Runtime::post_main([&router, answer, name = std::move(name), args = std::move(args),
                            label = std::move(label)]() mutable {
            Invocation call;
            call.command = name;
            call.payload = std::move(args);
            call.window = label;
            call.respond = [answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); };
            if (!router.route(std::move(call)))
                answer->set_value({false, dump(json::Out(Router::not_found_text(name)))});
        });
        return future.get();
    };

    std::thread driver;
    std::vector<std::thread> background;
    std::atomic<int> outstanding{0};
    if (!script) {
        driver = std::thread([&] {
            auto [ok, answer] = call_on_main(command, std::move(payload), window);
            json::Out line = json::Out::object();
            line[ok ? "ok" : "err"] = json::Out::parse(answer);
            print_line(line);
            exit_code = ok ? 0 : 1;
            Runtime::post_main([loop] { g_main_loop_quit(loop); });
        });
    } else {
        driver = std::thread([&] {
            std::vector<json::Value> answers;
            std::mutex answers_mutex; // background calls fill in their answers later
            std::string text;
            int line_no = 0;
            while (std::getline(std::cin, text)) {
                ++line_no;
                if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
                try {
                    json::Value step;
                    try {
                        step = json::parse_call(text);
                    } catch (const json::ReadError& e) {
                        throw ScriptError{e.what()};
                    }
                    if (step.is_discarded() || !step.is_object()) throw ScriptError{"not a JSON object"};
                    if (step.contains("sleep_ms")) {
                        if (!step["sleep_ms"].is_number_unsigned()) throw ScriptError{"sleep_ms must be a whole number"};
                        std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<std::uint64_t>()));
                        continue;
                    }
                    if (step.contains("dialog")) {
                        const auto& d = step["dialog"];
                        if (d.is_null()) {
                            shell.queue_dialog_answer(std::nullopt);
                        } else if (d.is_array() && !d.empty() &&
                                   std::all_of(d.begin(), d.end(), [](const auto& p) { return p.is_string(); })) {
                            // Single-file dialogs take the first path.
                            shell.queue_dialog_answers(d.get<std::vector<std::string>>());
                        } else if (d.is_object() && d.contains("uri") && d["uri"].is_string()) {
                            shell.queue_dialog_answer(d["uri"].get<std::string>());
                        } else {
                            throw ScriptError{"dialog must be a list of paths, null or {\"uri\":...}"};
                        }
                        continue;
                    }
                    if (step.contains("wait_for")) {
                        // Waits until a printed line contains the text, or every
                        // text of a list (default 30 s).
                        const auto& w = step["wait_for"];
                        std::vector<std::string> texts;
                        if (w.is_string()) {
                            texts.push_back(w.get<std::string>());
                        } else if (w.is_array() && !w.empty() &&
                                   std::all_of(w.begin(), w.end(), [](const auto& t) { return t.is_string(); })) {
                            texts = w.get<std::vector<std::string>>();
                        } else {
                            throw ScriptError{"wait_for must be a string or a list of strings"};
                        }
                        auto limit = std::chrono::milliseconds(step.value("timeout_ms", 30000));
                        if (!wait_for_text(texts, limit)) throw ScriptError{"timed out waiting for " + w.dump()};
                        continue;
                    }
                    if (!step.contains("cmd") || !step["cmd"].is_string()) throw ScriptError{"cmd must be a string"};
                    json::Value args;
                    {
                        std::lock_guard lock(answers_mutex);
                        args = substitute(step.value("args", json::Value::object()), answers);
                    }
                    std::string label = "main";
                    if (step.contains("window")) {
                        if (!step["window"].is_string()) throw ScriptError{"window must be a string"};
                        label = step["window"].get<std::string>();
                    }
                    if (step.value("async", false)) {
                        // Answered later, in its own line; "$N" refers to it once answered.
                        std::size_t number = 0;
                        {
                            std::lock_guard lock(answers_mutex);
                            answers.push_back(json::Value());
                            number = answers.size();
                        }
                        ++outstanding;
                        background.emplace_back([&, number, name = step["cmd"].get<std::string>(), args, label] {
                            auto [ok, answer] = call_on_main(name, args, label);
                            --outstanding;
                            if (ok) {
                                std::lock_guard lock(answers_mutex);
                                answers[number - 1] = json::Value::parse(answer);
                            }
                            json::Out line = json::Out::object();
                            line["call"] = number;
                            line[ok ? "ok" : "err"] = json::Out::parse(answer);
                            print_line(line);
                        });
                        continue;
                    }
                    auto [ok, answer] = call_on_main(step["cmd"].get<std::string>(), std::move(args), label);
                    std::size_t number = 0;
                    {
                        std::lock_guard lock(answers_mutex);
                        answers.push_back(ok ? json::Value::parse(answer) : json::Value());
                        number = answers.size();
                    }
                    json::Out line = json::Out::object();
                    line["call"] = number;
                    line[ok ? "ok" : "err"] = json::Out::parse(answer);
                    print_line(line);
                    if (!ok) exit_code = 1;
                } catch (const ScriptError& e) {
                    print_line({{"err", "Script line " + std::to_string(line_no) + ": " + e.text}});
                    exit_code = 2;
                    break;
                }
            }
            // A call that never answers must not hang the harness: give the
            // background calls a while, then say so and end.
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (outstanding > 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (outstanding > 0) {
                print_line({{"err", "Script ended with " + std::to_string(outstanding.load()) + " call(s) unanswered"}});
                std::fflush(stdout);
                std::_Exit(3);
            }
            for (auto& t : background) t.join();
            Runtime::post_main([loop] { g_main_loop_quit(loop); });
        });
    }
    g_main_loop_run(loop);
    driver.join();
    g_main_loop_unref(loop);
    // Sessions still open end here, while the workers run their tasks to the
    // end; then every thread is joined, before any static is destroyed.
    auto lagging = teardown(app);
    runtime.shutdown();
    if (lagging) {
        // A route thread still inside its library must not meet the static destructors.
        std::fprintf(stderr, "brackwen-ipc: %s did not end in time\n", lagging->c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_code == 0 ? 4 : exit_code);
    }
    return exit_code;
}
