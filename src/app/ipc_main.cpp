// brackwen-ipc: runs one command through the real router with a headless
// shell and prints every channel message and event as a
// JSON line, then the answer as {"ok":...} or {"err":...}.
// With --script (or no command) it reads calls as JSON lines on standard
// input and runs them in order, each waiting for its answer. Dialog answers
// are queued ahead: `--dialog PATH`, or the lines {"dialog":["/p"]} (the
// chosen paths), {"dialog":null} (cancel), {"dialog":{"uri":"sftp://h/x"}}
// (a choice that is no local path).

#include "app/printed_lines.hpp"
#include "app/setup.hpp"
#include "platform/headless_shell.hpp"
#include "commands/channel_events.hpp"
#include "commands/router.hpp"
#include "app/online_test_hooks.hpp"
#include "core/unique_fd.hpp"
#include "platform/quit_signals.hpp"
#include "ssh/read_ahead.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace brackwen;

namespace {

struct Printed {
    std::mutex mutex;
    std::string last_prompt_id; // of the last "ssh-auth-prompt" event
    // What a script's waits can still ask for; a single command keeps none.
    bool scripted = false;
    PrintedLines lines;
};
Printed printed;

void print_line(const json::Out& line) {
    std::string text = dump(line);
    std::lock_guard lock(printed.mutex);
    if (line.contains("event") && line["event"] == "ssh-auth-prompt" && line["payload"].contains("id"))
        printed.last_prompt_id = line["payload"]["id"].get<std::string>();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (printed.scripted) printed.lines.add(std::move(text));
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


// What the script may still do. A quit signal ends it: no further line is
// read, and a wait for input, an answer, a pause or a printed line ends at
// once; the harness then quits as at the end of its input.
class ScriptStop {
public:
    ScriptStop() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

    // Any thread.
    void fire() {
        {
            std::lock_guard lock(mutex);
            stopped_ = true;
        }
        changed.notify_all();
        printed.lines.stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    // Under `mutex`.
    bool stopped() const { return stopped_; }
    // Readable once fired.
    int wake_fd() const { return wake_.get(); }

    // Guards the script's answers too: they and the stop are waited for together.
    std::mutex mutex;
    std::condition_variable changed;

private:
    UniqueFd wake_;
    bool stopped_ = false;
};

// Standard input a line at a time, as std::getline gives it, until its end
// or the stop.
class InputLines {
public:
    explicit InputLines(const ScriptStop& stop) : stop_(stop) {}

    bool next(std::string& line) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            if (ended_) {
                if (buffer_.empty()) return false;
                line = std::move(buffer_);
                buffer_.clear();
                return true;
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.wake_fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) return false;
            char chunk[65536];
            ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) ended_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    const ScriptStop& stop_;
    std::string buffer_;
    bool ended_ = false;
};

// One call from any thread through the router on the main thread. The
// answer, (ok, answer JSON text), goes to `answered` on the thread that
// gives it: no thread of ours waits for a call that is not waited for.
class Caller {
public:
    using Answered = std::function<void(bool ok, std::string answer)>;

    explicit Caller(Router& router) : router_(router) {}

    void call(std::string name, json::Value args, std::string label, Answered answered) {
        Runtime::post_main([router = &router_, answered = std::move(answered), name = std::move(name),
                            args = std::move(args), label = std::move(label)]() mutable {
            Invocation call;
            call.command = name;
            call.payload = std::move(args);
            call.window = label;
            call.respond = answered;
            if (!router->route(std::move(call))) answered(false, dump(json::Out(Router::not_found_text(name))));
        });
    }

    // Waits for the answer; nothing once the script was stopped first.
    std::optional<std::pair<bool, std::string>> call_and_wait(std::string name, json::Value args, std::string label,
                                                              const std::shared_ptr<ScriptStop>& stop) {
        auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        call(std::move(name), std::move(args), std::move(label), [stop, answer](bool ok, std::string text) {
            {
                std::lock_guard lock(stop->mutex);
                answer->emplace(ok, std::move(text));
            }
            stop->changed.notify_all();
        });
        std::unique_lock lock(stop->mutex);
        stop->changed.wait(lock, [&] { return answer->has_value() || stop->stopped(); });
        return *answer;
    }

private:
    Router& router_;
};

// The answer line of a call: {"call":N,"ok":...} or {"call":N,"err":...}.
void print_answer(std::size_t number, bool ok, const std::string& answer) {
    json::Out line = json::Out::object();
    line["call"] = number;
    line[ok ? "ok" : "err"] = json::Out::parse(answer);
    print_line(line);
}

// Runs the calls of a script read from standard input, a step a line: a
// call (waited for, or "async"), "sleep_ms", "dialog" or "wait_for".
class ScriptRunner {
public:
    ScriptRunner(Caller& caller, shell::HeadlessShell& shell, std::shared_ptr<ScriptStop> stop)
        : caller_(caller), shell_(shell), stop_(std::move(stop)), state_(std::make_shared<Answers>()) {}

    // The exit code: 0, 1 when a call failed, 2 for a bad script line.
    int run() {
        std::string text;
        int line_no = 0;
        InputLines input(*stop_);
        while (!stopped() && input.next(text)) {
            ++line_no;
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            try {
                step(text);
            } catch (const ScriptError& e) {
                if (stopped()) break; // a wait the stop ended
                print_line({{"err", "Script line " + std::to_string(line_no) + ": " + e.text}});
                exit_code_ = 2;
                break;
            }
        }
        finish_background();
        std::lock_guard lock(stop_->mutex);
        if (exit_code_ == 0 && state_->failed) exit_code_ = 1;
        return exit_code_;
    }

private:
    // The answers so far, filled in by calls answered later on other threads.
    struct Answers {
        std::vector<json::Value> values;
        int outstanding = 0;
        // An async call that failed before any stop: it counts as a waited one does.
        bool failed = false;
    };

    bool stopped() const {
        std::lock_guard lock(stop_->mutex);
        return stop_->stopped();
    }

    void step(const std::string& text) {
        json::Value step;
        try {
            step = json::parse_call(text);
        } catch (const json::ReadError& e) {
            throw ScriptError{e.what()};
        }
        if (step.is_discarded() || !step.is_object()) throw ScriptError{"not a JSON object"};
        // A line holding "sleep_ms" or "dialog" runs as that, whatever else it holds.
        bool waits = !step.contains("sleep_ms") && !step.contains("dialog") && step.contains("wait_for");
        printed.lines.step(waits);
        if (step.contains("sleep_ms")) return sleep(step);
        if (step.contains("dialog")) return queue_dialog(step["dialog"]);
        if (step.contains("wait_for")) return wait_for(step);
        call(step);
    }

    void sleep(const json::Value& step) {
        if (!step["sleep_ms"].is_number_unsigned()) throw ScriptError{"sleep_ms must be a whole number"};
        std::unique_lock lock(stop_->mutex);
        stop_->changed.wait_for(lock, std::chrono::milliseconds(step["sleep_ms"].get<std::uint64_t>()),
                                [this] { return stop_->stopped(); });
    }

    void queue_dialog(const json::Value& d) {
        if (d.is_null()) {
            shell_.queue_dialog_answer(std::nullopt);
        } else if (d.is_array() && !d.empty() &&
                   std::all_of(d.begin(), d.end(), [](const auto& p) { return p.is_string(); })) {
            // Single-file dialogs take the first path.
            shell_.queue_dialog_answers(d.get<std::vector<std::string>>());
        } else if (d.is_object() && d.contains("uri") && d["uri"].is_string()) {
            shell_.queue_dialog_answer(d["uri"].get<std::string>());
        } else {
            throw ScriptError{"dialog must be a list of paths, null or {\"uri\":...}"};
        }
    }

    // Waits until a printed line contains the text, or every text of a list (default 30 s).
    static void wait_for(const json::Value& step) {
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
        if (!printed.lines.wait_for(texts, limit)) throw ScriptError{"timed out waiting for " + w.dump()};
    }

    void call(const json::Value& step) {
        if (!step.contains("cmd") || !step["cmd"].is_string()) throw ScriptError{"cmd must be a string"};
        json::Value args;
        {
            std::lock_guard lock(stop_->mutex);
            args = substitute(step.value("args", json::Value::object()), state_->values);
        }
        std::string label = "main";
        if (step.contains("window")) {
            if (!step["window"].is_string()) throw ScriptError{"window must be a string"};
            label = step["window"].get<std::string>();
        }
        auto name = step["cmd"].get<std::string>();
        if (step.value("async", false)) return call_in_background(std::move(name), std::move(args), std::move(label));
        auto answered = caller_.call_and_wait(std::move(name), std::move(args), label, stop_);
        if (!answered) return; // stopped: the call is let go
        auto& [ok, answer] = *answered;
        std::size_t number = 0;
        {
            std::lock_guard lock(stop_->mutex);
            state_->values.push_back(ok ? json::Value::parse(answer) : json::Value());
            number = state_->values.size();
        }
        print_answer(number, ok, answer);
        if (!ok) exit_code_ = 1;
    }

    // Answered later, in its own line; "$N" refers to it once answered.
    void call_in_background(std::string name, json::Value args, std::string label) {
        std::size_t number = 0;
        {
            std::lock_guard lock(stop_->mutex);
            state_->values.push_back(json::Value());
            number = state_->values.size();
            ++state_->outstanding;
        }
        caller_.call(std::move(name), std::move(args), std::move(label),
                     [stop = stop_, state = state_, number](bool ok, std::string answer) {
                         {
                             std::lock_guard lock(stop->mutex);
                             --state->outstanding;
                             if (ok) state->values[number - 1] = json::Value::parse(answer);
                             // What the stop ended is no failure of the script's.
                             else if (!stop->stopped()) state->failed = true;
                         }
                         stop->changed.notify_all();
                         print_answer(number, ok, answer);
                     });
    }

    // A call that never answers must not hang the harness: the background
    // calls get a while, then the harness says so and ends. A stop does not
    // wait for them.
    void finish_background() {
        std::unique_lock lock(stop_->mutex);
        bool settled = stop_->changed.wait_for(lock, std::chrono::seconds(60), [this] {
            return state_->outstanding == 0 || stop_->stopped();
        });
        if (!settled) {
            print_line({{"err", "Script ended with " + std::to_string(state_->outstanding) + " call(s) unanswered"}});
            std::fflush(stdout);
            std::_Exit(3);
        }
    }

    Caller& caller_;
    shell::HeadlessShell& shell_;
    std::shared_ptr<ScriptStop> stop_;
    std::shared_ptr<Answers> state_;
    int exit_code_ = 0;
};

// The shell's traffic as the page would see it, a JSON line each.
void print_message(const shell::HeadlessShell::Message& m) {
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
}

struct Options {
    bool script = false;
    std::string window = "main";
    std::vector<std::string> dialog_paths;
    std::string command;
    std::string payload;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    int i = 1;
    options.script = argc == 1;
    if (argc == 2 && std::string(argv[1]) == "--script") options.script = true;
    if (options.script) return options;
    while (i + 1 < argc && (std::string(argv[i]) == "--window" || std::string(argv[i]) == "--dialog")) {
        if (std::string(argv[i]) == "--window") options.window = argv[i + 1];
        else options.dialog_paths.emplace_back(argv[i + 1]);
        i += 2;
    }
    if (argc - i != 2) return std::nullopt;
    options.command = argv[i];
    options.payload = argv[i + 1];
    return options;
}

} // namespace

int main(int argc, char** argv) {
    auto options = read_options(argc, argv);
    if (!options) return usage();
    printed.scripted = options->script;
    if (auto fault = ssh::read_ahead_fault()) {
        std::fprintf(stderr, "brackwen-ipc cannot start: %s\n", fault->c_str());
        return 1;
    }
    json::Value payload;
    if (!options->script) {
        try {
            payload = json::parse_call(options->payload);
        } catch (const json::ReadError&) {
            print_line({{"err", Router::too_deep_arguments_text(options->command)}});
            return 1;
        }
        if (payload.is_discarded()) {
            print_line({{"err", "Arguments are not valid JSON"}});
            return 2;
        }
    }

    shell::HeadlessShell shell({"main", "other", options->window}, data_message_json);
    for (const auto& p : options->dialog_paths) shell.queue_dialog_answer(p);
    shell.set_observer(print_message);

    Runtime runtime;
    App app(shell, runtime);
    manage_initial_states(app.states());
    apply_online_test_hooks(app.states());
    Router router(app, build_command_table());
    setup(app, {argv[0]});
    Caller caller(router);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto stop = std::make_shared<ScriptStop>();
    // SIGTERM, SIGHUP and SIGINT end the script where it is, then the
    // harness quits as at the end of its input.
    platform::QuitSignals quit_signals([stop] { stop->fire(); });
    int exit_code = 0;
    std::thread driver([&] {
        if (options->script) {
            exit_code = ScriptRunner(caller, shell, stop).run();
        } else if (auto answered = caller.call_and_wait(options->command, std::move(payload), options->window, stop)) {
            auto& [ok, answer] = *answered;
            json::Out line = json::Out::object();
            line[ok ? "ok" : "err"] = json::Out::parse(answer);
            print_line(line);
            exit_code = ok ? 0 : 1;
        }
        Runtime::post_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    // From here a quit signal ends the process at once.
    quit_signals.release();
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
