// The real program under Xvfb. The probe build runs a script in the page and
// reports on stdout; second starts use the release program itself.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The process's inherited environment; the Child constructor copies every entry whose key the test
// does not set itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The profile id placed in the desktop link. No saved profile in the fresh data folders matches
// it, so the first instance's review text says the link matches none.
constexpr const char* launch_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// One child process with its stdout read line by line. It leads a process
// group of its own, which holds the web view's processes too: at the end
// the whole group is stopped and reaped, so none of them still writes into
// the test's folders while the test removes them.
class Child {
public:
    // Builds the child's environment from the inherited entries whose key `env` does not name,
    // followed by every entry of `env`, so an override replaces a key instead of duplicating it.
    // For example, an inherited HOME is dropped and the fixture's HOME is used. `argv[0]` must be
    // a full path, since execve does not search PATH. Only stdout goes into the pipe; stderr stays
    // the test's own.
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
        // Orphans of the group come to this process, which can then wait for them.
        static const bool reaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        (void)reaper;
        // O_CLOEXEC closes both pipe ends in every exec'd program, including Childs started later.
        // Otherwise a later child would keep this pipe's write end open, and end of stream would
        // not come while it lives. dup2 onto fd 1 drops the flag for that copy only, so stdout
        // survives the exec.
        int out[2];
        // Thrown before the fork, so there is no process to stop; the destructor does not run for
        // a constructor that throws.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_text;
        // The key is the text before the first '='; an entry with no '=' counts whole as its key.
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        // args and envp point into argv and env_text, which stay alive until execve in the child
        // copies them.
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        // In the child, it takes its own group, sends stdout into the pipe and runs the program.
        // If exec fails, it exits with 127, which wait_exit reports as 127.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_); // either side may run first
        ::close(out[1]);
        // The read end, from which read_some takes the output of every process in the group that
        // kept fd 1.
        fd_ = out[0];
    }
    // Kills the whole group first through the negative pid, so neither wait below can block on a
    // running process. It reaps the leader only when wait_exit has not already done so, then keeps
    // waiting on the group until none is left.
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            // status_ set means wait_exit already reaped the leader.
            if (!status_) ::waitpid(pid_, nullptr, 0);
            // The program's own children, handed to this process when it died.
            while (::waitpid(-pid_, nullptr, 0) > 0) {
            }
        }
        // The pipe closes after every writer is dead, so nothing is left writing into it.
        if (fd_ >= 0) ::close(fd_);
    }

    // The first line starting with `prefix`, waiting at most `limit` for it.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
        // The deadline is fixed once, so every read below shares the one limit.
        auto deadline = Clock::now() + limit;
        while (true) {
            // The scan always starts from the first line ever read, so it returns the earliest
            // match, even one found by an earlier call. Asking twice with the same prefix gives
            // the same line.
            for (const auto& line : lines_)
                if (line.starts_with(prefix)) return line.substr(prefix.size());
            // false means the time is up or the pipe has ended; with no match by then, the answer
            // is nullopt.
            if (!read_some(deadline)) return std::nullopt;
        }
    }

    // How many lines start with `prefix` after reading for `period`.
    std::size_t count_starting(const std::string& prefix, std::chrono::milliseconds period) {
        // Reads until the period ends or the pipe closes, then counts every line read so far,
        // including lines earlier calls already saw.
        auto deadline = Clock::now() + period;
        while (read_some(deadline)) {
        }
        return std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }

    // Checks every 20 ms without blocking. It records the exit code, or 128 plus the signal number
    // (SIGKILL gives 137), and keeps it so later calls return at once. It returns nullopt if the
    // program is still running at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
        auto deadline = Clock::now() + limit;
        while (!status_ && Clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

    // Only complete lines; a trailing piece with no newline yet is left out. It is used in failure
    // messages.
    std::string output() const {
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

private:
    // Returns true when it waited, whether or not anything came, and false once the deadline has
    // passed or the pipe is closed. The remaining time is cut to whole milliseconds, so under 1 ms
    // left counts as none.
    bool read_some(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Nothing ready within the time left: true, and the caller's next call finds the deadline
        // past and stops.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
        char buf[4096];
        auto n = ::read(fd_, buf, sizeof buf);
        // 0 means every writer has closed the pipe and -1 an error; either way reading stops for
        // good.
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        // Splits off each complete line and keeps the rest. For example, "a\nb" yields "a" and
        // keeps "b"; a later "c\n" then yields "bc".
        partial_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    // -1 until the fork succeeds; the destructor sends no signal while it is -1.
    pid_t pid_ = -1;
    int fd_ = -1;
    // Every complete line, never cleared, in arrival order.
    std::vector<std::string> lines_;
    std::string partial_;
    // Set once the leader has been reaped.
    std::optional<int> status_;
};

// Each test gets a fresh temporary tree holding the program's home, XDG folders and save folder,
// so runs share no state with the user or with each other. Children live in the test body and are
// destroyed before TearDown removes the tree.
class WindowShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's of this writable array and creates the folder.
        char tmpl[] = "/tmp/brackwen-gui-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        for (auto d : {"home", "data", "config", "cache", "runtime", "saved"}) fs::create_directory(root_ / d);
        ::chmod((root_ / "runtime").c_str(), 0700);
        // The screenshot folder is shared by every test and kept after it; create_directories
        // accepts an existing folder.
        fs::create_directories(BRACKWEN_GUI_OUT);
    }
    void TearDown() override { fs::remove_all(root_); }

    // With no script, no BRACKWEN_PROBE_SCRIPT is set; the release program is started that way.
    // Otherwise probe.js holds the bridge module, the helpers and the script, in that order. Each
    // call rewrites the same file, so a later probe start reads only its own script.
    std::map<std::string, std::string> env(const std::string& script = "") {
        std::map<std::string, std::string> e{
            {"HOME", (root_ / "home").string()},         {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()}, {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}, {"GSETTINGS_BACKEND", "memory"},
            {"BRACKWEN_PROBE_SCREENSHOT", std::string(BRACKWEN_GUI_OUT) + "/main-window.png"},
            {"BRACKWEN_TEST_SAVE_DIR", (root_ / "saved").string()},
        };
        if (!script.empty()) {
            auto path = root_ / "probe.js";
            std::ofstream(path) << bridge_prelude() << prelude << script;
            e["BRACKWEN_PROBE_SCRIPT"] = path.string();
        }
        return e;
    }

    // The page module of the bridge, evaluated as a script beside the page's
    // own copy. Ids start high so its calls and channels never meet the page's.
    static std::string bridge_prelude() {
        // Reads the bridge's page source from the source tree.
        std::ifstream in(std::string(BRACKWEN_SOURCE_DIR) + "/ui/bridge/bridge.js");
        std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The search resumes after the inserted text, so a replacement that contains `from` cannot
        // make the loop run forever.
        auto replace_all = [&src](const std::string& from, const std::string& to) {
            for (auto pos = src.find(from); pos != std::string::npos; pos = src.find(from, pos + to.size()))
                src.replace(pos, from.size(), to);
        };
        // With the export keywords gone, the module's declarations become plain ones that can run
        // inside the function below.
        replace_all("export ", "");
        // The match is on this exact text. If the source says it differently, nothing is replaced
        // and the ids start at 1, where the page's own copy counts.
        replace_all("let nextCallId = 1;", "let nextCallId = 1000000000;");
        replace_all("let nextChannelId = 1;", "let nextChannelId = 1000000000;");
        // Every name in the returned object must be declared in bridge.js, or the script throws a
        // ReferenceError when it reaches this return.
        return "const b = (() => {\n" + src + "\nreturn { invoke, Channel, listen, openFileDialog, appWindow, reportBacklog, saveTextFile };\n})();\n";
    }

    // `post` sends a message to the probe's handler and `sleep` waits on a timer; the test scripts
    // use both.
    static constexpr const char* prelude = R"JS(
const post = (m) => window.webkit.messageHandlers.probe.postMessage(m);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)JS";

    // The temporary tree, removed in TearDown.
    fs::path root_;
};

TEST_F(WindowShellTest, PageTalksToTheBackEndUnderThePolicy) {
    Child probe({BRACKWEN_PROBE}, env(R"JS(
const out = {};
out.version = await b.invoke('get_app_version');
out.notFound = await b.invoke('get_app_versions').then(() => 'resolved', (e) => e);
out.badArgs = await b.invoke('take_desktop_launches', 'x').then((v) => v, (e) => e);

const got = [];
const done = new Promise((resolve) => {
  const ch = new b.Channel((m) => { got.push(m); if (got.length === 500) resolve(); });
  out.channelAnswer = b.invoke('probe_channel', { count: 500, onEvent: ch });
});
out.channelAnswer = await out.channelAnswer;
await done;
out.channelInOrder = got.every((m, i) => m === i + 1);

// Terminal output: compact on the wire, bytes again in the page, the same
// stream whether its pieces arrive apart or joined.
const data = [];
const streamed = new Promise((resolve) => {
  const ch = new b.Channel((m) => { data.push(m); if (m.type === 'status') resolve(); });
  b.invoke('probe_stream', { total: 3 * 5000, chunk: 5000, onEvent: ch });
});
await streamed;
out.dataTypes = [...new Set(data.map((m) => m.type + ':' + (m.bytes instanceof Uint8Array ? 'bytes' : typeof m.bytes)))];
const stream = data.filter((m) => m.type === 'data').flatMap((m) => [...m.bytes]);
out.dataExact = stream.length === 3 * 5000 && stream.every((v, i) => v === ((i % 5000) * 131) % 256) &&
  data[data.length - 1].type === 'status';

// A quiet pane's small output (an echo) takes the quick way, which the page
// takes ahead of the web view's messages: while the page is busy (both are
// sent well after it began and before it ends), another pane's output is
// sent, then the echo (alone: nothing follows it for a while); the echo
// comes first.
const arrivals = [];
const paneDone = (name) => new Promise((resolve) => {
  const ch = new b.Channel((m) => { if (m.type === 'data' && !arrivals.includes(name)) arrivals.push(name); else if (m.type !== 'data') resolve(); });
  b.invoke('probe_stream', name === 'flood' ? { total: 100000, chunk: 100000, delayMs: 100, onEvent: ch }
                                            : { total: 2, chunk: 1, sizes: [1], delayMs: 300, gapMs: 400, onEvent: ch });
});
// Busy from the same task that asks for them: neither can reach the page first.
const panes = [paneDone('flood'), paneDone('echo')];
const quietUntil = performance.now() + 1000;
while (performance.now() < quietUntil) {}
await Promise.all(panes);
out.quickArrivals = arrivals;

// Output of every size on one channel, some of it small and alone (so it
// takes the quick way): the page gets every byte once, in order.
const mixed = [];
await new Promise((resolve) => {
  const ch = new b.Channel((m) => { if (m.type === 'data') mixed.push(m.bytes); else resolve(); });
  b.invoke('probe_stream', { total: 1200000, chunk: 1, sizes: [1, 3, 70000, 2, 4096, 9000, 5, 4097, 1, 1, 1],
                             gapMs: 1, onEvent: ch });
});
const joined = mixed.flatMap((m) => [...m]);
out.mixedExact = joined.length === 1200000 && joined.every((v, i) => v === (i * 131) % 256);

// Exports: the shell writes the text where the user chose (a fixed folder in test builds), under the bare name.
out.saved = await b.saveTextFile({ defaultName: '../elsewhere/export.log', text: 'h\u00e9llo\n' });
out.saveBadArgs = await b.saveTextFile({ defaultName: 'x.log' }).then(() => 'resolved', (e) => e);

// While the page says one terminal is far behind, its output waits; another pane's flows.
const held = [];
let answered = false;
const slow = new b.Channel((m) => held.push(m));
b.reportBacklog(slow.id, 64 * 1024 * 1024);
const heldStream = b.invoke('probe_stream', { total: 5000, chunk: 5000, onEvent: slow })
  .then(() => { answered = true; });
const other = [];
await new Promise((resolve) => {
  b.invoke('probe_stream', { total: 5000, chunk: 5000, onEvent: new b.Channel((m) => {
    other.push(m.type);
    if (m.type === 'status') resolve();
  }) });
});
out.otherPaneFlows = other;
await sleep(300);
out.heldWhileBehind = held.length === 0 && !answered;
b.reportBacklog(slow.id, 0);
await heldStream;
for (let i = 0; i < 50 && held.length < 2; ++i) await sleep(20);
out.flowsWhenCaughtUp = held.map((m) => m.type);

// An answer never waits behind the megabytes of output queued for the page:
// while the page is busy three floods fill the shell's queue, and once it is
// free the answer comes after what was already on its way, not after the queue.
let flooded = 0;
const floods = [1, 2, 3].map(() => new Promise((resolve) => {
  b.invoke('probe_stream', { total: 6 * 1024 * 1024, chunk: 65535, onEvent: new b.Channel((m) => {
    if (m.type === 'data') flooded += m.bytes.length;
    else resolve();
  }) });
}));
await sleep(20);
const version = b.invoke('get_app_version').then(() => flooded);
const busyUntil = performance.now() + 600;
while (performance.now() < busyUntil) {}
const atBusyEnd = flooded;
out.floodedBeforeAnswer = (await version) - atBusyEnd;
await Promise.all(floods);
out.flooded = flooded;

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
window.inlineRan = false;
const inline = document.createElement('script');
inline.textContent = 'window.inlineRan = true;';
document.body.append(inline);
out.remoteImport = await import('https://127.0.0.1:9/x.js').then(() => 'loaded', () => 'refused');
out.unknownPath = await import(new URL('/assets/missing.js', location.href).href).then(() => 'loaded', () => 'refused');
await sleep(200);
out.inlineRan = window.inlineRan;
out.violations = violations;

out.bridgeHandlerVisible = 'brackwen' in window.webkit.messageHandlers;
out.secure = isSecureContext;
out.visible = document.visibilityState;
out.maximized = await b.appWindow.isMaximized();
out.fullscreen = await b.appWindow.isFullscreen();
out.unknownWindowOp = await b.invoke('plugin:window|set_title', {}).then(() => 'resolved', (e) => e);

const before = location.href;
location.href = 'about:blank';
await sleep(300);
out.stayed = location.href === before;
localStorage.setItem('probe', 'kept');
// The interface shows the window once it has rendered (the reveal task at the latest).
for (let i = 0; i < 40 && document.visibilityState !== 'visible'; ++i) await sleep(100);
out.shown = document.visibilityState;
await sleep(500);
post('screenshot');
await sleep(800);
setTimeout(() => b.appWindow.close(), 100);
return out;
)JS"));

    // The window was mapped before any result; asserting here keeps the parse below from running
    // on a missing line.
    ASSERT_TRUE(probe.line_starting("probe-mapped ")) << probe.output();
    auto result = probe.line_starting("probe-result ");
    ASSERT_TRUE(result) << probe.output();
    // The result line carries the script's returned object as JSON; parse throws on malformed
    // text.
    auto r = nlohmann::json::parse(*result);
    EXPECT_EQ(r["version"], "1.0.0");
    EXPECT_EQ(r["notFound"], "Command get_app_versions not found");
    EXPECT_EQ(r["badArgs"], nlohmann::json::array()) << "a non-object payload reads as no arguments";
    EXPECT_EQ(r["channelAnswer"], 500);
    EXPECT_EQ(r["channelInOrder"], true);
    // Data messages carry a Uint8Array and status messages no bytes field at all.
    EXPECT_EQ(r["dataTypes"], nlohmann::json::parse(R"(["data:bytes","status:undefined"])"));
    EXPECT_EQ(r["dataExact"], true);
    EXPECT_EQ(r["mixedExact"], true);
    // The echo was asked for after the flood, yet its data reached the page first.
    EXPECT_EQ(r["quickArrivals"], nlohmann::json::parse(R"(["echo","flood"])")) << "the echo came the quick way";
    // '../elsewhere/export.log' keeps only its bare name, inside the save folder.
    EXPECT_EQ(r["saved"], (root_ / "saved" / "export.log").string());
    std::ifstream saved(root_ / "saved" / "export.log", std::ios::binary);
    // é is written as its two UTF-8 bytes, C3 A9.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "h\xc3\xa9llo\n");
    EXPECT_EQ(r["saveBadArgs"], "Invalid arguments for plugin:dialog|save");
    EXPECT_EQ(r["otherPaneFlows"], nlohmann::json::parse(R"(["data","status"])"));
    EXPECT_EQ(r["heldWhileBehind"], true);
    EXPECT_EQ(r["flowsWhenCaughtUp"], nlohmann::json::parse(R"(["data","status"])"));
    // What was in flight when the page got free: at most the shell's window of scripts.
    EXPECT_LT(r["floodedBeforeAnswer"].get<double>(), 1.5 * 1024 * 1024) << r["floodedBeforeAnswer"];
    // The expected total is whole chunks: 6291456 / 65535 is 96 in integer division, plus 1 makes
    // 97 chunks of 65535, which is 6356895 per flood and 19070685 for the three.
    EXPECT_EQ(r["flooded"], 3 * (6 * 1024 * 1024 / 65535 + 1) * 65535) << "every chunk arrives";
    EXPECT_EQ(r["inlineRan"], false);
    // The refused inline script must be reported under script-src.
    EXPECT_NE(r["violations"].dump().find("script-src"), std::string::npos) << r["violations"];
    EXPECT_EQ(r["remoteImport"], "refused");
    EXPECT_EQ(r["unknownPath"], "refused");
    // The bridge's message handler must not be reachable from page script.
    EXPECT_EQ(r["bridgeHandlerVisible"], false);
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["maximized"], false);
    EXPECT_EQ(r["fullscreen"], false);
    EXPECT_EQ(r["unknownWindowOp"], "Command plugin:window|set_title not found");
    EXPECT_EQ(r["stayed"], true);
    EXPECT_EQ(r["shown"], "visible");

    auto shot = probe.line_starting("probe-screenshot ");
    ASSERT_TRUE(shot) << probe.output();
    EXPECT_GT(fs::file_size(*shot), 1000u);
    // Closing from the page ends the program with 0; wait_exit waits at most its default 20 s.
    EXPECT_EQ(probe.wait_exit(), 0) << "closing the window ends the program";

    // The page's storage lives under the data directory and survives a restart.
    Child again({BRACKWEN_PROBE}, env("setTimeout(() => b.appWindow.close(), 100); return localStorage.getItem('probe');"));
    // The value arrives as JSON text, quotes included; a missing line gives nullopt, which
    // compares unequal.
    EXPECT_EQ(again.line_starting("probe-result "), "\"kept\"") << again.output();
    EXPECT_EQ(again.wait_exit(), 0);
    EXPECT_TRUE(fs::exists(root_ / "data" / "com.tarnfield.client" / "webview"));
}

TEST_F(WindowShellTest, SecondStartHandsItsLinkToTheFirstInstance) {
    // The first instance listens for the desktop-launch event and reports each step as a probe
    // message.
    Child first({BRACKWEN_PROBE}, env(R"JS(
// The interface takes the queued ids itself and asks the user to review them.
await b.listen('brackwen://desktop-launch', async (e) => {
  post('event ' + JSON.stringify(e.payload));
  for (let i = 0; i < 50 && !document.body.innerText.includes('Review connection request'); ++i) await sleep(100);
  post('review ' + document.body.innerText.includes('The link does not match a saved SSH profile on this device.'));
  post('left ' + JSON.stringify(await b.invoke('take_desktop_launches')));
});
post('ready');
return true;
)JS"));
    // "ready" is posted only after listen has resolved, so no handed-over link can arrive before
    // the listener exists.
    ASSERT_TRUE(first.line_starting("probe-message ready")) << first.output();

    auto link = std::string("brackwen://open?profile=") + launch_id;
    // Not a lone link: handed over, ignored, no event.
    Child ignored({BRACKWEN_PROGRAM, link, "--extra"}, env());
    // A start with an extra argument still exits 0 after handing over, and must cause no event.
    EXPECT_EQ(ignored.wait_exit(), 0);
    Child second({BRACKWEN_PROGRAM, link}, env());
    // The lone link is handed to the first instance, and this start then exits 0.
    EXPECT_EQ(second.wait_exit(), 0);

    // The event carries no link; the interface takes the queued ids through take_desktop_launches.
    EXPECT_EQ(first.line_starting("probe-message event "), "null") << first.output();
    EXPECT_EQ(first.line_starting("probe-message review "), "true") << first.output();
    // Empty because the interface already took the queued ids.
    EXPECT_EQ(first.line_starting("probe-message left "), "[]") << first.output();
    // The event line read above counts too, so 1 means no second event came within 500 ms.
    EXPECT_EQ(first.count_starting("probe-message event ", 500ms), 1u) << "the ignored start sent an event";
}

} // namespace
