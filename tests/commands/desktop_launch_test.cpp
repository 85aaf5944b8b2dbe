/*
 * Covers how a desktop launch link is recognised and queued. `parse_desktop_launch_link` and
 * `desktop_launch_id_from_argv` decide what counts as a launch. The `DesktopLaunchQueue` kept in
 * the app's states holds pending ids, drops duplicates and stale entries by an injected clock, and
 * holds at most eight. Each queued launch sends the main window an event with a null payload, so
 * the page must call `take_desktop_launches` from the main window to read the ids. A launch naming
 * a saved SSH host also raises the window.
 */
#include "commands/desktop_launch.hpp"
#include "commands/startup.hpp"
#include "storage/host_store.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>

namespace brackwen {
namespace {

using testing::AppHarness;
using Kind = shell::HeadlessShell::Message::Kind;
using namespace std::chrono_literals;

// Two fixed ids; only their distinctness and exact lower-case text matter to the cases below.
constexpr std::string_view id_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view id_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The only form accepted: scheme, `open`, one `profile` key and the id, with nothing after it.
std::string link(std::string_view id) { return "brackwen://open?profile=" + std::string(id); }

TEST(DesktopLaunchLink, OnlyTheExactFormIsALaunch) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each rejected case differs from the accepted link in one way: case of the hex digits,
    // braces, missing hyphens, a non-hex digit, a trailing slash or extra key, a leading space,
    // another scheme, a misspelled key, or empty text.
    const Case cases[] = {
        {link(id_a), true},
        {"brackwen://open?profile=0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"brackwen://open?profile=0f8fad5b-d9cb-469f-a165-70867728950E", false},
        {"brackwen://open?profile={0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"brackwen://open?profile={0f8fad5b-d9cb-469f-a165-7086772895}", false}, // 60 bytes with braces
        {"brackwen://open?profile=0f8fad5bd9cb469fa16570867728950e0000", false},  // 60 bytes, no hyphens
        {"brackwen://open?profile=0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {link(id_a) + "/", false},
        {link(id_a) + "&x=1", false},
        {" " + link(id_a).substr(0, 59), false},
        {"olvam://open?profile=" + std::string(id_a) + "xyz", false},
        {"brackwen://open?profilX=" + std::string(id_a), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto id = parse_desktop_launch_link(c.text);
        EXPECT_EQ(id.has_value(), c.accepted) << c.text;
        // Only the first case is accepted, so any parsed id must print back as `id_a` exactly.
        if (id) {
            EXPECT_EQ(id->to_string(), id_a);
        }
    }
    // The accepted link is 60 bytes, the same length as the two 60-byte rejected cases, so those
    // fail on their form and not on their length.
    EXPECT_EQ(link(id_a).size(), 60u);
}

// The argv must be exactly a program name followed by the link; a lone link, an extra option
// before or after it, or a link whose last byte is replaced by 0xFF are each refused.
TEST(DesktopLaunchLink, TheLinkMustBeTheOnlyArgument) {
    EXPECT_TRUE(desktop_launch_id_from_argv({"brackwen", link(id_a)}));
    EXPECT_FALSE(desktop_launch_id_from_argv({"brackwen"}));
    EXPECT_FALSE(desktop_launch_id_from_argv(std::vector<std::string>{link(id_a)}));
    EXPECT_FALSE(desktop_launch_id_from_argv({"brackwen", link(id_a), "--x"}));
    EXPECT_FALSE(desktop_launch_id_from_argv({"brackwen", "--x", link(id_a)}));
    EXPECT_FALSE(desktop_launch_id_from_argv({"brackwen", link(id_a).substr(0, 59) + "\xff"}));
}

// A headless app whose queue reads a clock the test moves by hand.
class DesktopLaunchTest : public ::testing::Test {
protected:
    // Swaps the queue's clock for the fixture's `now`, so ageing is driven only by the test moving
    // `now`.
    DesktopLaunchTest() {
        queue = h.app.states().get<DesktopLaunchQueue>();
        queue->now = [this] { return now; };
    }

    // Feeds the queue through the same argv path a second process would use, with "/" as its
    // working directory.
    void launch(std::string_view id) { desktop_launch_from_args(h.app, {"/usr/bin/brackwen", link(id)}, "/"); }

    // Takes through the page's command; `window` picks the calling window, so another window can
    // be tried.
    std::vector<std::string> take(const std::string& window = "main") {
        auto a = h.call("take_desktop_launches", "{}", window);
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value.get<std::vector<std::string>>();
    }

    // Counts only launch events sent to the main window with a null payload, one per queued entry.
    std::size_t events() const {
        auto m = h.shell.messages();
        return std::count_if(m.begin(), m.end(), [](const auto& x) {
            return x.kind == Kind::event && x.name == desktop_launch_event && x.window == "main" && x.json == "null";
        });
    }

    // Window operations in the order the headless shell recorded them.
    std::vector<std::string> window_ops() const {
        std::vector<std::string> ops;
        for (const auto& m : h.shell.messages())
            if (m.kind == Kind::window_op) ops.push_back(m.name);
        return ops;
    }

    AppHarness h;
    std::shared_ptr<DesktopLaunchQueue> queue;
    // Starts 1000 hours past the clock's epoch; the tests move it only by seconds, forward and
    // back.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
};

TEST_F(DesktopLaunchTest, QueuesOnceAndSignalsTheMainWindow) {
    launch(id_a);
    // The same id while still pending is neither queued again nor signalled.
    launch(id_a); // duplicate while pending: nothing changes
    EXPECT_EQ(events(), 1u);
    launch(id_b);
    EXPECT_EQ(events(), 2u);
    // Taking returns the pending ids in arrival order and empties the queue.
    EXPECT_EQ(take(), (std::vector<std::string>{std::string(id_a), std::string(id_b)}));
    EXPECT_TRUE(take().empty());
    // Taken entries are no longer pending, so the same link queues again.
    launch(id_a);
    EXPECT_EQ(events(), 3u);
    EXPECT_TRUE(window_ops().empty()) << "no saved host, no raise";
}

// Nine distinct ids give eight events; the ninth is refused, and the first eight come back in
// order.
TEST_F(DesktopLaunchTest, NinthPendingLaunchIsDropped) {
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(Uuid::random_v4().to_string());
        launch(ids.back());
    }
    EXPECT_EQ(events(), 8u);
    ids.pop_back();
    EXPECT_EQ(take(), ids);
}

TEST_F(DesktopLaunchTest, EntriesExpireAfter120Seconds) {
    launch(id_a);
    // At 119.999 s the entry is still pending, so the repeat is a duplicate; one more millisecond
    // reaches 120 s, where it is pruned and requeued.
    now += 119s + 999ms;
    launch(id_a); // still fresh: a duplicate
    EXPECT_EQ(events(), 1u);
    now += 1ms;   // 120 s old: pruned, and the same link queues anew
    launch(id_a);
    EXPECT_EQ(events(), 2u);
    launch(id_b);
    now += 120s; // both stale by the time the page asks
    EXPECT_TRUE(take().empty());

    // A clock reading earlier than the stamp cannot age an entry.
    launch(id_a);
    // An entry stamped at the current time, read 10 s earlier, still comes back rather than
    // counting as expired.
    now -= 10s;
    EXPECT_EQ(take(), std::vector<std::string>{std::string(id_a)});
}

TEST_F(DesktopLaunchTest, RaisesTheWindowOnlyForASavedSshHost) {
    std::vector<std::string> asked;
    // The lookup records each id it is asked about and treats only `id_a` as a saved SSH host.
    queue->is_saved_ssh_host = [&](const AppState&, std::string_view id) {
        asked.emplace_back(id);
        return id == id_a;
    };
    launch(id_b); // no AppState yet (recovery): no lookup, no raise
    EXPECT_TRUE(asked.empty());
    h.app.states().manage(std::make_shared<AppState>());
    launch(id_a);
    // A raise is show, unminimize, focus, in that order.
    EXPECT_EQ(window_ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    launch(Uuid::random_v4().to_string()); // an unknown (or FTP) host: event only
    EXPECT_EQ(window_ops().size(), 3u);
    EXPECT_EQ(events(), 3u);
    // Two lookups: `id_a` and the unknown id; the launch before AppState existed asked nothing.
    EXPECT_EQ(asked.size(), 2u);

    // A lookup that throws still queues and signals, but raises nothing.
    queue->is_saved_ssh_host = [](const AppState&, std::string_view) -> bool { throw Error("listing failed"); };
    launch(Uuid::random_v4().to_string());
    EXPECT_EQ(events(), 4u);
    EXPECT_EQ(window_ops().size(), 3u);
}

TEST_F(DesktopLaunchTest, TheHostLibraryDecidesWhatIsASavedSshHost) {
    testing::TempDir dir;
    // Builds a real AppState over a temporary data folder so the host store answers the lookup.
    ASSERT_TRUE(std::holds_alternative<StartupReady>(initialize_app_state(h.app, dir.path())));
    auto store = h.app.states().get<AppState>()->store;
    SaveHostPayload p;
    p.label = "web";
    p.group = "g";
    p.host = "example.test";
    p.port = 22;
    p.username = "root";
    p.color_tag = "#38bdf8";
    auto ssh_host = store->save_host(p);
    // The same payload saved again as FTP gives a second host with its own id.
    p.protocol = HostProtocol::ftp;
    p.port = 21;
    auto ftp_host = store->save_host(p);

    launch(ftp_host.id);
    EXPECT_TRUE(window_ops().empty());
    launch(ssh_host.id);
    EXPECT_EQ(window_ops(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_EQ(events(), 2u);
}

TEST_F(DesktopLaunchTest, TakeFromAnotherWindowFailsAndKeepsTheQueue) {
    launch(id_a);
    // Another window is refused, and the refusal leaves the pending entry for the main window.
    EXPECT_EQ(h.error("take_desktop_launches", "{}", "other"),
              "Desktop launches are only available in the main window");
    EXPECT_EQ(take(), std::vector<std::string>{std::string(id_a)});
}

TEST_F(DesktopLaunchTest, SetupQueuesItsOwnLinkAndRevealsTheHiddenWindow) {
    // `setup` queues the link from its own argv at once; the reveal waits 20 ms, so the loop below
    // pumps the GLib main context until three operations appear or 5 s pass.
    setup(h.app, {"/usr/bin/brackwen", link(id_a)}, 20ms);
    EXPECT_EQ(events(), 1u);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (window_ops().size() < 3 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(window_ops(), (std::vector<std::string>{"decorations:off", "show", "focus"}));

    // Already visible: the reveal does nothing.
    spawn_reveal_main_window(h.app, 1ms);
    deadline = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(window_ops().size(), 3u);
}

} // namespace
} // namespace brackwen
