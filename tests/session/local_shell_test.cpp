// Local shells with real pty children: through the command harness, and in
// process where the test must look at the child itself (zombies, a shell
// that reads nothing).

#include "commands/app_state.hpp"
#include "core/json_read.hpp"
#include "session/session_manager.hpp"
#include "peers/sshd.hpp"
#include "session/local_pty.hpp"
#include "session/local_shell.hpp"
#include "support/app_harness.hpp"
#include "support/process.hpp"
#include "support/script_output.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <future>

#include <atomic>
#include <regex>
#include <set>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace brackwen::test {
namespace {

using namespace std::chrono_literals;
using brackwen::testing::run_ipc;

std::string bytes_json(const std::string& text) {
    std::string out = "[";
    for (unsigned char c : text) out += (out.size() > 1 ? "," : "") + std::to_string(c);
    return out + "]";
}

// The harness prints output as byte values: a script waits for text by those.
std::string wait_for_output(const std::string& text, int timeout_ms = 5000) {
    std::string csv;
    for (unsigned char c : text) csv += (csv.empty() ? "" : ",") + std::to_string(c);
    return R"({"wait_for":")" + csv + R"(","timeout_ms":)" + std::to_string(timeout_ms) + "}\n";
}

using Lines = brackwen::testing::ScriptOutput;

class LocalShellIpc : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir_.path() / "home"); }

    Lines run(const std::string& script, const std::string& shell = "/bin/sh") {
        auto r = run_ipc({"--script"},
                         {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                          {"HOME", (dir_.path() / "home").string()},
                          {"SHELL", shell},
                          {"ENV", ""}},
                         script);
        auto out = Lines::parse(r.out, r.err);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << out.raw;
        return out;
    }
    static std::string write(const std::string& text) {
        return R"({"cmd":"write_session","args":{"sessionId":"$1","data":)" + bytes_json(text) + "}}\n";
    }

    TempDir dir_;
};

TEST_F(LocalShellIpc, ShellRunsInItsOwnTerminalAndEndsWithItsOutput) {
    auto out = run(R"({"cmd":"connect_local_shell","args":{"cols":0,"rows":0,"cwd":null,"onEvent":"__CHANNEL__:1"}}
)" + write("echo T=$TERM C=$COLORTERM; stty size; echo S=$(pwd)\n") + wait_for_output("S=/") + R"({"cmd":"resize_session","args":{"sessionId":"$1","cols":40000,"rows":50}}
)" + write("stty size; ls -l /proc/$$/fd; yes | head -1; echo end-$((6*7))\n") +
                   wait_for_output("end-42") + write("printf last-words; exit\n") + R"({"wait_for":"Shell exited","timeout_ms":5000}
)");
    ASSERT_TRUE(out.answer(1).contains("ok")) << out.raw;
    auto messages = out.channel(1);
    ASSERT_GE(messages.size(), 2u) << out.raw;
    EXPECT_EQ(messages.front()["type"], "status");
    EXPECT_EQ(messages.front()["state"], "connected");
    EXPECT_EQ(messages.front()["message"], "/bin/sh");
    EXPECT_EQ(messages.back()["state"], "closed");
    EXPECT_EQ(messages.back()["message"], "Shell exited");
    EXPECT_EQ(messages.back().contains("retryable"), false);

    auto text = out.data(1);
    EXPECT_NE(text.find("T=xterm-256color C=truecolor"), std::string::npos) << text;
    EXPECT_NE(text.find("\n1 1\r\n"), std::string::npos) << text;     // 0 x 0 opens 1 x 1
    EXPECT_NE(text.find("50 32767\r\n"), std::string::npos) << text; // and resizes are clamped too
    EXPECT_NE(text.find("S=" + (dir_.path() / "home").string()), std::string::npos) << text;
    EXPECT_EQ(text.find("Broken pipe"), std::string::npos) << text;
    // All output before the final status, the last of it written just before exit.
    EXPECT_NE(text.find("last-words"), std::string::npos) << text;

    // Nothing of the program leaks into the shell: every descriptor is its
    // terminal (dash keeps its own /dev/tty as well).
    std::istringstream lines(text);
    std::string line;
    std::set<int> fds;
    while (std::getline(lines, line)) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        auto target = line.substr(arrow + 4);
        if (!target.empty() && target.back() == '\r') target.pop_back();
        fds.insert(fd);
        EXPECT_TRUE(target.starts_with("/dev/pts/") || target == "/dev/tty") << line;
    }
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << text;
}

TEST_F(LocalShellIpc, FolderIsTheRequestedOneOrHome) {
    auto other = dir_.path() / "work dir";
    std::filesystem::create_directories(other);
    auto out = run(R"({"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"cwd":")" + other.string() +
                   R"(","onEvent":"__CHANNEL__:1"}}
{"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"cwd":")" + (dir_.path() / "missing").string() +
                   R"(","onEvent":"__CHANNEL__:2"}}
)" + write("echo A=$(pwd); exit\n") +
                   R"({"cmd":"write_session","args":{"sessionId":"$2","data":)" + bytes_json("echo B=$(pwd); exit\n") +
                   R"(}}
)" + wait_for_output("A=/") + wait_for_output("B=/"));
    EXPECT_NE(out.data(1).find("A=" + other.string()), std::string::npos) << out.raw;
    EXPECT_NE(out.data(2).find("B=" + (dir_.path() / "home").string()), std::string::npos) << out.raw;
}

TEST_F(LocalShellIpc, InterruptAndExitWithABackgroundJobHoldingThePty) {
    // bash keeps the background sleep in the pty's session: the end must not wait for it.
    auto out = run(R"({"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
)" + write("sleep 100\n") + R"({"sleep_ms":300}
)" + write("\x03") + write("echo after-$((40+2))\n") + wait_for_output("after-42") + write("sleep 30 & printf bye-$((6*7)); exit\n") + R"({"wait_for":"Shell exited","timeout_ms":5000}
)",
                   "/bin/bash");
    auto messages = out.channel(1);
    ASSERT_FALSE(messages.empty()) << out.raw;
    EXPECT_EQ(messages.front()["message"], "/bin/bash");
    EXPECT_EQ(messages.back()["message"], "Shell exited") << out.raw;
    // What the shell wrote last reaches the page before the status, though the pty is still open.
    EXPECT_NE(out.data(1).find("bye-42"), std::string::npos) << out.raw;
}

// A process's command line as /proc shows it: each argument ends in a NUL.
std::string command_line(std::initializer_list<std::string_view> args) {
    std::string line;
    for (auto arg : args) (line += arg) += '\0';
    return line;
}

// Whether `pid` still runs `command`; a pid taken again by another program,
// or a zombie, does not count.
bool runs(pid_t pid, const std::string& command) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return line == command;
}

// The pids a shell printed after `key=`.
std::vector<pid_t> printed_pids(const std::string& text, const std::string& key) {
    std::vector<pid_t> pids;
    std::regex printed(key + "=([0-9]+)\r\n");
    for (std::sregex_iterator it(text.begin(), text.end(), printed), end; it != end; ++it)
        pids.push_back(std::stoi((*it)[1].str()));
    return pids;
}

enum class ShellsEnd { close_session, end_of_input, quit_signal };

struct ShellsEndCase {
    const char* name;
    ShellsEnd end;
    friend void PrintTo(const ShellsEndCase& c, std::ostream* os) { *os << c.name; }
};

class LocalShellHangUp : public LocalShellIpc, public ::testing::WithParamInterface<ShellsEndCase> {};

// The end of a shell's session hangs it up as a terminal's close does: its
// jobs go with it, and only those the user shielded stay. Two shells beside
// it ignore the hang-up and are killed after their grace, both at once.
TEST_P(LocalShellHangUp, JobsEndWithTheShellAndShieldedOnesStay) {
    const auto job = command_line({"sleep", "3117"}), kept = command_line({"sleep", "3118"});
    const auto bash = command_line({"/bin/bash"});
    const auto end = GetParam().end;
    const auto call = brackwen::testing::script_call;
    auto type = [&](int session, const std::string& text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        return call("write_session", {{"sessionId", "$" + std::to_string(session)}, {"data", bytes}});
    };
    // A line of `channel` that holds `text` whole.
    auto printed = [](int channel, const std::string& text) {
        std::string csv;
        for (unsigned char c : text) csv += (csv.empty() ? "" : ",") + std::to_string(c);
        return json::Value{{"wait_for", {"{\"channel\":" + std::to_string(channel) + ",", csv}}}.dump() + "\n";
    };
    // Deaf to the hang-up, and busy, so that no read of the hung-up terminal ends it either.
    const std::string deaf_to_hang_up = "trap '' HUP; echo DEAF=$$; echo ready-$((6*7)); while :; do sleep 0.05; done\n";
    std::string script;
    for (int channel = 1; channel <= 3; ++channel)
        script += call("connect_local_shell",
                       {{"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
    // Both jobs are `sleep` itself before the test goes on: a child that has
    // not yet run nohup's code would die of the hang-up with the other.
    script += type(1, "sleep 3117 & job=$!; nohup sleep 3118 >/dev/null 2>&1 & kept=$!; "
                      "until [ \"$(</proc/$job/comm)$(</proc/$kept/comm)\" = sleepsleep ]; do sleep 0.01; done; "
                      "echo JOB=$job; echo KEPT=$kept; echo ready-$((6*7))\n") +
              type(2, deaf_to_hang_up) + type(3, deaf_to_hang_up) + printed(1, "ready-42") +
              printed(2, "ready-42") + printed(3, "ready-42") + call("get_app_version", json::Value::object());
    if (end == ShellsEnd::quit_signal) script += R"({"wait_for":"never printed","timeout_ms":3600000})" "\n";

    using Clock = std::chrono::steady_clock;
    Clock::time_point closed, ended;
    std::vector<brackwen::testing::Feed> feeds{{{}, {}, script}};
    const std::string all_set = "{\"call\":7,";
    if (end == ShellsEnd::close_session) {
        std::string closes;
        for (int session = 1; session <= 3; ++session)
            closes += call("close_session", {{"sessionId", "$" + std::to_string(session)}});
        for (int channel = 1; channel <= 3; ++channel)
            closes += json::Value{{"wait_for", {"{\"channel\":" + std::to_string(channel) + ",", "Shell exited"}}}.dump() + "\n";
        closes += call("get_app_version", json::Value::object()); // call 11, once all three have ended
        feeds.push_back({all_set, [&] { closed = Clock::now(); }, closes});
        feeds.push_back({"{\"call\":11,", [&] { ended = Clock::now(); }});
    } else if (end == ShellsEnd::end_of_input) {
        feeds.push_back({all_set, [&] { closed = Clock::now(); }}); // then the input closes
    } else {
        feeds.push_back({all_set, [&] { closed = Clock::now(); }, {}, [](pid_t harness) { ::kill(harness, SIGTERM); }});
    }
    auto r = brackwen::testing::run_ipc_fed({"--script"},
                                            {{"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                             {"HOME", (dir_.path() / "home").string()},
                                             {"SHELL", "/bin/bash"},
                                             {"ENV", ""}},
                                            feeds);
    if (end != ShellsEnd::close_session) {
        // The shells' end as the page sees it, their final statuses; not the
        // rest of the process's exit, which a sanitizer build makes slow.
        ended = closed;
        for (int channel = 1; channel <= 3; ++channel) {
            auto at = r.arrival_of("{\"channel\":" + std::to_string(channel) + ",\"message\":{\"type\":\"status\"");
            ended = std::max(ended, at.value_or(Clock::now()));
        }
    }
    auto out = Lines::parse(r.out, r.err);

    auto jobs = printed_pids(out.data(1), "JOB"), shielded = printed_pids(out.data(1), "KEPT");
    auto deaf = printed_pids(out.data(2) + out.data(3), "DEAF");
    // Whatever the outcome, the test leaves no process behind.
    struct Survivors {
        const std::vector<pid_t>& pids;
        const std::string& command;
        ~Survivors() {
            for (pid_t pid : pids)
                if (runs(pid, command)) ::kill(pid, SIGKILL);
        }
    } left_jobs{jobs, job}, left_shielded{shielded, kept}, left_shells{deaf, bash};
    ASSERT_EQ(jobs.size(), 1u) << out.raw;
    ASSERT_EQ(shielded.size(), 1u) << out.raw;
    ASSERT_EQ(deaf.size(), 2u) << out.raw;

    EXPECT_EQ(r.exit_code, 0) << out.raw;
    EXPECT_EQ(r.err.find("did not end in time"), std::string::npos) << r.err;
    for (int channel = 1; channel <= 3; ++channel) {
        auto messages = out.channel(channel);
        ASSERT_FALSE(messages.empty()) << out.raw;
        EXPECT_EQ(messages.back()["message"], "Shell exited") << channel << out.raw;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed);
    RecordProperty("end_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 1s) << out.raw;

    // The hang-up reached the job before its shell ended; its end may take a moment more.
    for (auto give_up = Clock::now() + 5s; runs(jobs[0], job) && Clock::now() < give_up;)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(jobs[0], job)) << "the background job outlived its shell";
    EXPECT_TRUE(runs(shielded[0], kept)) << "the nohup job was ended";
    for (pid_t shell : deaf) EXPECT_FALSE(runs(shell, bash)) << "a shell that ignores SIGHUP outlived its session";
}

INSTANTIATE_TEST_SUITE_P(By, LocalShellHangUp,
                         ::testing::Values(ShellsEndCase{"CloseSession", ShellsEnd::close_session},
                                           ShellsEndCase{"EndOfInput", ShellsEnd::end_of_input},
                                           ShellsEndCase{"Sigterm", ShellsEnd::quit_signal}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalShellIpc, ShellThatCannotStartIsAFailedCommand) {
    // Executable but no program: exec fails in the child, which must not pass for a started shell.
    auto bogus = dir_.path() / "not-a-program";
    std::ofstream(bogus) << "\x7f" << "ELF garbage";
    std::filesystem::permissions(bogus, std::filesystem::perms::owner_all);
    auto out = run(R"({"cmd":"connect_local_shell","args":{"cols":80,"rows":24,"onEvent":"__CHANNEL__:1"}}
)",
                   bogus.string());
    EXPECT_EQ(out.answer(1)["err"], "Failed to spawn local shell") << out.raw;
    EXPECT_TRUE(out.channel(1).empty()) << out.raw;
}

// ---- in process ---------------------------------------------------------

class LocalShellInProcess : public ::testing::Test {
protected:
    struct Env {
        Env(const char* key, std::string value) : key_(key) {
            if (const char* old = std::getenv(key)) old_ = old;
            ::setenv(key, value.c_str(), 1);
        }
        ~Env() {
            if (old_) ::setenv(key_, old_->c_str(), 1);
            else ::unsetenv(key_);
        }
        const char* key_;
        std::optional<std::string> old_;
    };

    std::vector<json::Value> channel(int id) {
        std::vector<json::Value> out;
        for (const auto& m : app_.shell.messages())
            if (m.kind == shell::HeadlessShell::Message::Kind::channel && m.channel == static_cast<std::uint32_t>(id))
                out.push_back(json::Value::parse(m.json));
        return out;
    }
    std::string data(int id) {
        std::string out;
        for (const auto& m : channel(id))
            if (m["type"] == "data")
                for (const auto& b : m["bytes"]) out += static_cast<char>(b.get<int>());
        return out;
    }
    template <class F>
    bool eventually(F done, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
    bool ended(int id) {
        auto messages = channel(id);
        return !messages.empty() && messages.back()["type"] == "status" && messages.back()["state"] != "connected";
    }
    std::string open(int channel_id) {
        auto a = app_.call("connect_local_shell", R"({"cols":80,"rows":24,"onEvent":"__CHANNEL__:)" +
                                                       std::to_string(channel_id) + "\"}");
        EXPECT_TRUE(a.ok) << a.value;
        return a.ok ? a.value.get<std::string>() : std::string();
    }
    void type(const std::string& id, const std::string& text) {
        auto a = app_.call("write_session", R"({"sessionId":")" + id + R"(","data":)" + bytes_json(text) + "}");
        ASSERT_TRUE(a.ok) << a.value;
    }
    int shell_pid(int channel_id) {
        int pid = -1;
        eventually([&] {
            std::smatch m;
            auto text = data(channel_id);
            if (!std::regex_search(text, m, std::regex("PID=([0-9]+)\r\n"))) return false;
            pid = std::stoi(m[1].str());
            return true;
        });
        return pid;
    }

    void SetUp() override {
        auto state = std::make_shared<AppState>();
        state->sessions = sessions_;
        app_.app.states().manage(state);
    }

    Env shell_{"SHELL", "/bin/sh"};
    Env env_{"ENV", ""};
    brackwen::testing::AppHarness app_;
    std::shared_ptr<session::SessionManager> sessions_ = session::SessionManager::create();
};

TEST_F(LocalShellInProcess, CloseSessionKillsAndReapsTheShell) {
    auto id = open(1);
    type(id, "echo PID=$$\n");
    int pid = shell_pid(1);
    ASSERT_GT(pid, 0) << data(1);
    ASSERT_TRUE(app_.call("close_session", R"({"sessionId":")" + id + "\"}").ok);
    ASSERT_TRUE(eventually([&] { return ended(1); })) << data(1);
    EXPECT_EQ(channel(1).back()["message"], "Shell exited");
    // Reaped, not a zombie: the pid is ours no more.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    auto again = app_.error("write_session", R"({"sessionId":")" + id + R"(","data":[1]})");
    EXPECT_EQ(again, "Session not found");
}

// The shell takes "exit" and its session ends before the write hears back:
// the write was made, so it is answered as written. The write's context runs
// only once the session has ended.
TEST_F(LocalShellInProcess, WriteThatEndsTheShellIsAnsweredAsWritten) {
    auto id = open(1);
    asio::io_context writer;
    bool started = false;
    auto type_exit = [&]() -> asio::awaitable<void> {
        started = true;
        std::vector<std::uint8_t> bytes{'e', 'x', 'i', 't', '\n'};
        auto writing = session::write_session(*sessions_, id, std::move(bytes));
        co_await std::move(writing);
    };
    auto answer = asio::co_spawn(writer, type_exit(), asio::use_future);
    // The step that starts the write makes it; its answer waits in `writer`.
    while (!started) writer.run_one();
    ASSERT_TRUE(eventually([&] { return ended(1); })) << data(1);
    EXPECT_EQ(channel(1).back()["message"], "Shell exited");
    ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);
    writer.restart();
    writer.run();
    EXPECT_NO_THROW(answer.get());
}

TEST_F(LocalShellInProcess, ShellThatReadsNothingHoldsInputButNotOutputOrClose) {
    auto id = open(1);
    type(id, "stty raw -echo; while :; do echo tick; sleep 0.05; done\n");
    // "tick" and a bare LF: the loop's own output once raw mode is on. The
    // echo of the typed line holds "tick" too, and input typed before stty
    // has run is echoed and, past the line buffer, dropped instead of held.
    ASSERT_TRUE(eventually([&] { return data(1).find("tick\n") != std::string::npos; })) << data(1);

    // Far more than the terminal's input buffer and the 256-message queue hold.
    std::atomic<int> answered{0};
    std::string chunk(1024, 'x');
    constexpr int writes = 400;
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            for (int n = 0; n < writes / 4; ++n) {
                app_.call("write_session", R"({"sessionId":")" + id + R"(","data":)" + bytes_json(chunk) + "}");
                ++answered;
            }
        });
    // The writers stall on the full queue while the shell's output keeps coming.
    ASSERT_TRUE(eventually([&] {
        auto before = data(1).size();
        std::this_thread::sleep_for(300ms);
        return answered.load() < writes && data(1).size() > before;
    })) << "answered " << answered.load() << ", output " << data(1).size() << " bytes";
    EXPECT_LT(answered.load(), writes);

    ASSERT_TRUE(app_.call("close_session", R"({"sessionId":")" + id + "\"}").ok);
    ASSERT_TRUE(eventually([&] { return ended(1); }));
    EXPECT_EQ(channel(1).back()["message"], "Shell exited");
    for (auto& w : writers) w.join(); // every waiting write is answered once the session ends
    EXPECT_EQ(answered.load(), writes);
}

// A shell reaped behind the pump's back can no longer be checked: the session
// ends with the check's failure. The pump runs on a context of one thread,
// held while the test kills and reaps the shell, so no check of the pump's
// own comes between; a background job keeps the pty open meanwhile.
TEST_F(LocalShellInProcess, ShellWhoseStateCannotBeReadEndsWithTheChecksFailure) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    struct Joined {
        asio::io_context& io;
        std::thread& runner;
        ~Joined() {
            io.stop();
            if (runner.joinable()) runner.join();
        }
    } joined{io, runner};
    asio::thread_pool blocking(1);
    std::mutex mutex;
    std::string output;
    std::vector<std::pair<std::string, std::string>> statuses;
    session::LocalShellRequest request;
    request.sender = [&](const SessionEvent& e) {
        std::lock_guard lock(mutex);
        if (auto* data = std::get_if<DataEvent>(&e)) output.append(data->bytes.begin(), data->bytes.end());
        if (auto* status = std::get_if<StatusEvent>(&e)) statuses.emplace_back(status->state, status->message.value_or(""));
    };
    request.executor = io.get_executor();
    request.blocking_executor = blocking.get_executor();
    auto opened = session::open_local_shell(std::move(request));

    std::string line = "sleep 600 & echo PID=$$ JOB=$!\n";
    ASSERT_TRUE(asio::co_spawn(io, opened.parts.input.send(session::InputData{{line.begin(), line.end()}}),
                               asio::use_future)
                    .get());
    std::string seen; // what `found` points into
    std::smatch found;
    std::regex ids("PID=([0-9]+) JOB=([0-9]+)");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        seen = output;
        return std::regex_search(seen, found, ids);
    })) << seen;
    pid_t shell = std::stoi(found[1].str()), job = std::stoi(found[2].str());

    std::promise<void> release;
    std::atomic<bool> holding{false};
    asio::post(io, [&holding, released = release.get_future().share()] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    EXPECT_EQ(::kill(shell, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(shell, &status, 0), shell);
    release.set_value();

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !statuses.empty() && statuses.back().first != "connected";
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(statuses.back(), (std::pair<std::string, std::string>{"error", "Failed to check local shell: " +
                                                                                     std::string(std::strerror(ECHILD))}));
    }
    ::kill(job, SIGKILL);
    asio::co_spawn(io, opened.task.wait(), asio::use_future).get();
    work.reset();
    blocking.join();
}

TEST(LocalPty, SizesAreClampedToTheConsoleRange) {
    struct Case {
        std::uint32_t in;
        std::uint16_t out;
    } cases[] = {{0, 1}, {1, 1}, {80, 80}, {32767, 32767}, {32768, 32767}, {40000, 32767}, {0xFFFFFFFFu, 32767}};
    for (auto c : cases) EXPECT_EQ(session::clamp_console_size(c.in), c.out) << c.in;
}

TEST(LocalPty, FolderFallsBackToHomeForMissingOrBadPaths) {
    TempDir dir;
    auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(session::choose_local_folder(dir.path().string()), dir.path().string());
    EXPECT_EQ(session::choose_local_folder(std::nullopt), home.string());
    EXPECT_EQ(session::choose_local_folder((dir.path() / "missing").string()), home.string());
    EXPECT_EQ(session::choose_local_folder(file.string()), home.string());
    EXPECT_EQ(session::choose_local_folder(dir.path().string() + std::string(1, '\0') + "x"), home.string());
    ::setenv("HOME", (dir.path() / "nope").c_str(), 1);
    EXPECT_EQ(session::choose_local_folder((dir.path() / "missing").string()), std::nullopt);
    if (old) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

} // namespace
} // namespace brackwen::test
