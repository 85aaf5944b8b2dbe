/*
 * Tests the command router by building a small table of sample commands whose declarations copy
 * real command names and argument shapes, routing invocations through it and reading the reply
 * each invocation's callback delivers. Each sample type gets a RecordDecl specialization giving
 * its command name, result type and the JSON keys its members are read from, in order.
 * sample_table registers handlers that run on the loop, on a task, or on a task that waits on the
 * blocking pool. RouterTest owns the harness and the router, and its call helper turns the
 * asynchronous reply into a synchronous Answer through a promise. Other tests drive the real rows
 * through AppHarness to check argument order, state lookup, channel ids, nesting depth and NUL
 * handling.
 */
#include "commands/main_window.hpp"
#include "commands/startup.hpp"
#include "commands/router.hpp"
#include "core/run_on.hpp"
#include "session/session_manager.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brackwen {
namespace {

// The sample rows' signatures, named as the real ones.
struct SampleVersion {};
// Only id is a declared field, but the handler asks for state before reading it, which ErrorForms
// relies on to show that reading stops at the first failure.
struct SampleDeleteHost {
    std::string id;
};
struct SampleCreateFolder {
    std::string name;
    std::optional<std::string> parent_id;
};
struct SampleStartProxy {
    std::string session_id;
    std::uint16_t local_port = 0;
};
// Holds the channel read from the onEvent key. The handler sends one event on it and returns its
// id, so the reply echoes the parsed number.
struct SampleConnect {
    ChannelOf<SessionEvent> on_event;
};
struct SampleTmux {};
struct SampleStartup {};
struct SampleHosts {};
struct SampleLocalDelete {
    std::string path;
};
// text is RawText and path is std::string. RouterTexts shows that a NUL is kept in text but
// refused in path.
struct SampleSaveText {
    RawText text;
    std::optional<std::string> path;
};

// Shared base of the sample declarations: every sample crosses in, and only the result type
// varies.
template <class Result_>
struct SampleDecl {
    static constexpr Crosses crosses = Crosses::in;
    using Result = Result_;
};

} // namespace

// The specializations sit outside the anonymous namespace because an explicit specialization must
// be declared in the template's own namespace. Each one names a command and lists its fields as
// (JSON key, member) pairs in read order.
template <>
struct RecordDecl<SampleVersion> : SampleDecl<std::string> {
    static constexpr std::string_view name = "get_app_version";
    static constexpr auto fields = std::tuple{};
};
template <>
struct RecordDecl<SampleDeleteHost> : SampleDecl<std::string> {
    static constexpr std::string_view name = "delete_host";
    static constexpr auto fields = std::tuple{field("id", &SampleDeleteHost::id)};
};
template <>
struct RecordDecl<SampleCreateFolder> : SampleDecl<std::vector<std::optional<std::string>>> {
    static constexpr std::string_view name = "create_folder";
    static constexpr auto fields =
        std::tuple{field("name", &SampleCreateFolder::name), field("parentId", &SampleCreateFolder::parent_id)};
};
template <>
struct RecordDecl<SampleStartProxy> : SampleDecl<std::string> {
    static constexpr std::string_view name = "start_socks5_proxy";
    // localPort is read into a uint16_t, so 70000 fails as an invalid u16 value instead of being
    // truncated.
    static constexpr auto fields =
        std::tuple{field("sessionId", &SampleStartProxy::session_id), field("localPort", &SampleStartProxy::local_port)};
};
template <>
struct RecordDecl<SampleConnect> : SampleDecl<std::uint32_t> {
    static constexpr std::string_view name = "connect_ssh";
    static constexpr auto fields = std::tuple{field("onEvent", &SampleConnect::on_event)};
};
template <>
struct RecordDecl<SampleTmux> : SampleDecl<void> {
    static constexpr std::string_view name = "list_tmux_sessions";
    static constexpr auto fields = std::tuple{};
};
template <>
struct RecordDecl<SampleStartup> : SampleDecl<bool> {
    static constexpr std::string_view name = "get_startup_status";
    static constexpr auto fields = std::tuple{};
};
template <>
struct RecordDecl<SampleHosts> : SampleDecl<std::vector<std::string>> {
    static constexpr std::string_view name = "list_hosts";
    static constexpr auto fields = std::tuple{};
};
template <>
struct RecordDecl<SampleLocalDelete> : SampleDecl<std::uint64_t> {
    static constexpr std::string_view name = "local_delete";
    static constexpr auto fields = std::tuple{field("path", &SampleLocalDelete::path)};
};
template <>
struct RecordDecl<SampleSaveText> : SampleDecl<std::uint64_t> {
    static constexpr std::string_view name = "save_remote_text";
    static constexpr auto fields =
        std::tuple{field("text", &SampleSaveText::text), field("path", &SampleSaveText::path)};
};

namespace {

using testing::AppHarness;

// A small table that exercises the router's rules the way real rows do.
CommandTable sample_table(std::thread::id* task_thread) {
    CommandTable t;
    // Loop handlers take the context by reference and return their result directly.
    t.add_loop<SampleVersion>([](auto&) { return std::string("1.0.0"); });
    t.add_loop<SampleDeleteHost>([](auto& c) {
        // state() is called only for its failure. RouterTest's harness manages no AppState, so
        // this throws before args() is reached.
        c.state();
        return c.args().id;
    });
    t.add_loop<SampleCreateFolder>([](auto& c) {
        auto args = c.args();
        return std::vector<std::optional<std::string>>{args.name, args.parent_id};
    });
    // The window and arguments are read before require_main_window, which matches
    // MainWindowCheckComesAfterArguments. The handler records its thread so
    // PlacementOfLoopTaskAndPool can compare it with the test thread.
    t.add_task<SampleStartProxy>(Runs::task, [task_thread](auto c) -> asio::awaitable<std::string> {
        auto window = c.window();
        c.args();
        require_main_window(window, main_only::session_tools);
        *task_thread = std::this_thread::get_id();
        co_return "started";
    });
    t.add_task<SampleConnect>(Runs::task, [](auto c) -> asio::awaitable<std::uint32_t> {
        // The one status event sent here is the message that ChannelsDeliverAndAcceptOnePlus later
        // finds in the shell.
        auto channel = c.channel(c.args().on_event);
        channel.send(to_json(SessionEvent{StatusEvent{"connecting", std::nullopt, std::nullopt}}));
        co_return channel.id();
    });
    t.add_task<SampleTmux>(
        Runs::task,
        [](auto) -> asio::awaitable<void> {
            // With ErrorForm::chain, the reply joins the outer and inner messages as "tmux list
            // failed: inner cause".
            throw Error("inner cause").wrap("tmux list failed");
            co_return;
        },
        ErrorForm::chain);
    // Runs as task_pool. run_on asks the blocking pool's executor for its thread id, and the
    // handler returns whether that id differs from the task's own thread.
    t.add_task<SampleStartup>(Runs::task_pool, [](auto c) -> asio::awaitable<bool> {
        require_main_window(c.window(), main_only::startup);
        auto pool = c.app().runtime().blocking().get_executor();
        auto which = [] { return std::this_thread::get_id(); };
        auto asking = run_on<std::thread::id>(pool, which);
        auto out = co_await std::move(asking);
        auto on_pool = out.take();
        co_return on_pool != std::this_thread::get_id();
    });
    // Reads state only so that ErrorForms can check the unmanaged-state message for list_hosts.
    t.add_loop<SampleHosts>([](auto& c) {
        c.state();
        return std::vector<std::string>{};
    });
    return t;
}

class RouterTest : public ::testing::Test {
protected:
    // Members are built in declaration order: task_thread, then h, then router. So h.app and the
    // address of task_thread both exist when the table and router are built.
    RouterTest() : router(h.app, sample_table(&task_thread)) {}

    // When route refuses the name no callback will ever fire, so the not-found text is returned
    // without waiting. Otherwise the call blocks on the promise that the callback fulfils. The
    // window defaults to "main".
    testing::Answer call(const std::string& cmd, const std::string& args, std::optional<std::string> window = "main") {
        auto promise = std::make_shared<std::promise<testing::Answer>>();
        auto future = promise->get_future();
        Invocation inv{cmd, json::Value::parse(args), std::move(window),
                       [promise](bool ok, std::string t) { promise->set_value({ok, json::Value::parse(t)}); }};
        if (!router.route(std::move(inv))) return {false, Router::not_found_text(cmd)};
        return future.get();
    }
    std::string err(const std::string& cmd, const std::string& args, std::optional<std::string> window = "main") {
        auto a = call(cmd, args, std::move(window));
        // Returns the error text. A call that succeeded comes back as an "<ok ...>" marker, so an
        // unexpected success shows up in the failed comparison.
        return a.ok ? "<ok " + a.value.dump() + ">" : a.value.get<std::string>();
    }

    std::thread::id task_thread;
    AppHarness h;
    Router router;
};

TEST_F(RouterTest, UnknownNamesAreNotMatched) {
    // Names must match exactly. A near name, a change of case, a trailing space and the empty name
    // all get the not-found text.
    for (const char* name : {"save_hos", "save_hosts", "Save_host", "get_app_version ", "GET_APP_VERSION", ""})
        EXPECT_EQ(err(name, "{}"), std::string("Command ") + name + " not found");
    auto a = call("get_app_version", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "1.0.0");
}

TEST_F(RouterTest, ArgumentFailures) {
    struct Case {
        std::string cmd, args, expected;
    };
    // An array payload reads as having no keys. A channel string that does not parse gets its own
    // message without the args prefix, while a non-string onEvent gets the usual type message.
    // 4294967296 is one past the uint32 maximum.
    const Case cases[] = {
        {"create_folder", "{}",
         "invalid args `name` for command `create_folder`: command create_folder missing required key name"},
        {"create_folder", "[\"A\"]",
         "invalid args `name` for command `create_folder`: command create_folder missing required key name"},
        {"create_folder", R"({"name":5})",
         "invalid args `name` for command `create_folder`: invalid type: integer `5`, expected a string"},
        {"create_folder", R"({"name":"A","parentId":7})",
         "invalid args `parentId` for command `create_folder`: invalid type: integer `7`, expected a string"},
        {"start_socks5_proxy", R"({"sessionId":"s","localPort":70000})",
         "invalid args `localPort` for command `start_socks5_proxy`: invalid value: integer `70000`, expected u16"},
        {"connect_ssh", R"({"onEvent":"__CHANNEL__:x1"})",
         "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
        {"connect_ssh", R"({"onEvent":"__CHANNEL__:4294967296"})",
         "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        {"connect_ssh", R"({"onEvent":"7"})",
         "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"connect_ssh", R"({"onEvent":7})",
         "invalid args `onEvent` for command `connect_ssh`: invalid type: integer `7`, expected a string"},
        {"connect_ssh", "{}",
         "invalid args `onEvent` for command `connect_ssh`: command connect_ssh missing required key onEvent"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.expected) << c.cmd << " " << c.args;
}

TEST_F(RouterTest, OptionalArgumentsAndExtraKeys) {
    // An absent parentId and a null one both read as nullopt, and the unknown key zzz is ignored.
    EXPECT_EQ(call("create_folder", R"({"name":"A"})").value, json::Value::parse(R"(["A",null])"));
    EXPECT_EQ(call("create_folder", R"({"name":"A","parentId":null})").value, json::Value::parse(R"(["A",null])"));
    EXPECT_EQ(call("create_folder", R"({"name":"A","parentId":"p","zzz":1})").value,
              json::Value::parse(R"(["A","p"])"));
    // The payload object has been read as a whole: the later key wins.
    EXPECT_EQ(call("create_folder", R"({"name":1,"name":"B"})").value, json::Value::parse(R"(["B",null])"));
}

TEST_F(RouterTest, BytesPayloadIsRefusedPerKey) {
    auto promise = std::make_shared<std::promise<testing::Answer>>();
    // The payload is raw bytes, so the first declared key, name, is refused with the bytes-payload
    // message.
    Invocation inv{"create_folder", std::vector<std::uint8_t>{1, 2}, "main",
                   [promise](bool ok, std::string t) { promise->set_value({ok, json::Value::parse(t)}); }};
    ASSERT_TRUE(router.route(std::move(inv)));
    EXPECT_EQ(promise->get_future().get().value,
              "invalid args `name` for command `create_folder`: command create_folder expected a value for key "
              "name but the IPC call used a bytes payload");
}

TEST_F(RouterTest, MainWindowCheckComesAfterArguments) {
    // A bad argument is reported even from another window, so arguments are read before the window
    // check. With valid arguments the window refusal comes next. A missing window label gives the
    // not-a-WebviewWindow text instead.
    EXPECT_EQ(err("start_socks5_proxy", R"({"sessionId":"s","localPort":70000})", "other"),
              "invalid args `localPort` for command `start_socks5_proxy`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(err("start_socks5_proxy", R"({"sessionId":"s","localPort":1080})", "other"),
              "Session tools are available in the main window");
    EXPECT_EQ(err("get_startup_status", "{}", "other"), "Startup recovery is only available in the main window");
    EXPECT_EQ(err("start_socks5_proxy", R"({"sessionId":"s","localPort":1080})", std::nullopt),
              "current webview is not a WebviewWindow");
}

// The real rows of the session tools: every argument, the injected state
// included, is read in row order before the window is checked.
TEST(SessionToolRows, ArgumentsAreReadBeforeTheWindowCheck) {
    struct Case {
        const char* command;
        std::string args;
        std::string expected;
    };
    auto not_managed = [](std::string command) {
        return "state not managed for field `state` on command `" + command +
               "`. You must call `.manage()` before using this command";
    };
    // Shared prefix of the attach_tmux_session arguments. Only rows and onEvent vary between
    // cases.
    const std::string attach_args = R"("sourceSessionId":"s","tmuxId":"$1","cols":80)";
    // This harness manages no AppState, so every row that reads state fails on it before any
    // window check.
    AppHarness before_startup;
    const Case without_state[] = {
        {"list_tmux_sessions", R"({"sessionId":"s"})", not_managed("list_tmux_sessions")},
        {"attach_tmux_session", R"({"sourceSessionId":"s","tmuxId":"$1","cols":80,"rows":24,"onEvent":"__CHANNEL__:1"})",
         not_managed("attach_tmux_session")},
        {"sample_server_metrics", R"({"sessionId":"s"})", not_managed("sample_server_metrics")},
        {"start_socks5_proxy", R"({"sessionId":"s","localPort":1080})", not_managed("start_socks5_proxy")},
        {"start_local_forward", R"({"sessionId":"s","localPort":0,"remoteHost":"h","remotePort":22})",
         not_managed("start_local_forward")},
        // Rows without the state check the window once their arguments are read.
        {"stop_socks5_proxy", R"({"proxyId":"p"})", std::string(main_only::session_tools)},
    };
    for (const auto& c : without_state)
        EXPECT_EQ(before_startup.error(c.command, c.args, "other"), c.expected) << c.command;

    // With a SessionManager managed, arguments after the state are read, and their errors come
    // before the window refusal.
    AppHarness h;
    auto state = std::make_shared<AppState>();
    state->sessions = session::SessionManager::create();
    h.app.states().manage(state);
    const Case with_state[] = {
        {"list_tmux_sessions", "{}",
         "invalid args `sessionId` for command `list_tmux_sessions`: command list_tmux_sessions missing required key "
         "sessionId"},
        {"list_tmux_sessions", R"({"sessionId":"s"})", std::string(main_only::tmux)},
        {"attach_tmux_session", ("{" + attach_args + R"(,"rows":-1,"onEvent":"__CHANNEL__:1"})"),
         "invalid args `rows` for command `attach_tmux_session`: invalid value: integer `-1`, expected u32"},
        {"attach_tmux_session", ("{" + attach_args + R"(,"rows":24,"onEvent":"nope"})"),
         "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format"},
        {"attach_tmux_session", ("{" + attach_args + R"(,"rows":24,"onEvent":"__CHANNEL__:1"})"),
         std::string(main_only::tmux)},
        {"sample_server_metrics", R"({"sessionId":7})",
         "invalid args `sessionId` for command `sample_server_metrics`: invalid type: integer `7`, expected a string"},
        {"sample_server_metrics", R"({"sessionId":"s"})", std::string(main_only::session_tools)},
        {"stop_local_forward", R"({"sessionId":"s","forwardId":5})",
         "invalid args `forwardId` for command `stop_local_forward`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : with_state)
        EXPECT_EQ(h.error(c.command, c.args, "other"), c.expected) << c.command << " " << c.args;
}

TEST_F(RouterTest, PlacementOfLoopTaskAndPool) {
    auto a = call("start_socks5_proxy", R"({"sessionId":"s","localPort":1080})");
    EXPECT_TRUE(a.ok);
    // The task handler ran on a different thread from the test.
    EXPECT_NE(task_thread, std::this_thread::get_id());
    auto p = call("get_startup_status", "{}");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.value, true); // the blocking step ran on another thread than the task
}

TEST_F(RouterTest, ChannelsDeliverAndAcceptOnePlus) {
    // A single leading plus is accepted, and 4294967295, the uint32 maximum, still parses. A
    // doubled plus and a minus sign are refused.
    EXPECT_EQ(call("connect_ssh", R"({"onEvent":"__CHANNEL__:+7"})").value, 7);
    EXPECT_EQ(call("connect_ssh", R"({"onEvent":"__CHANNEL__:4294967295"})").value, 4294967295u);
    EXPECT_EQ(err("connect_ssh", R"({"onEvent":"__CHANNEL__:++7"})"),
              "invalid channel value `__CHANNEL__:++7`, expected a string in the `__CHANNEL__:ID` format");
    EXPECT_EQ(err("connect_ssh", R"({"onEvent":"__CHANNEL__:-0"})"),
              "invalid channel value `__CHANNEL__:-0`, expected a string in the `__CHANNEL__:ID` format");
    // The first shell message comes from the +7 call. It is addressed to the main window and
    // carries the status event as JSON.
    auto msgs = h.shell.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].channel, 7u);
    EXPECT_EQ(msgs[0].window, "main");
    EXPECT_EQ(msgs[0].json, R"({"type":"status","state":"connecting","message":null})");
}

TEST_F(RouterTest, ErrorForms) {
    EXPECT_EQ(err("list_tmux_sessions", "{}"), "tmux list failed: inner cause");
    EXPECT_EQ(err("list_hosts", "{}"),
              "state not managed for field `state` on command `list_hosts`. You must call `.manage()` before "
              "using this command");
    // Argument reading stops at the first failure: `state` comes before `id`.
    EXPECT_EQ(err("delete_host", "{}"),
              "state not managed for field `state` on command `delete_host`. You must call `.manage()` before "
              "using this command");
}

TEST(ChannelIds, Parse) {
    // Leading zeros are allowed. The prefix is case-sensitive and must start the string. An empty
    // number, a lone plus, a space or trailing letters are refused.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"__CHANNEL__:0", 0u},         {"__CHANNEL__:+7", 7u},     {"__CHANNEL__:007", 7u},
        {"__CHANNEL__:4294967295", 4294967295u},                    {"__CHANNEL__:4294967296", std::nullopt},
        {"__CHANNEL__:", std::nullopt}, {"__CHANNEL__:+", std::nullopt}, {"__CHANNEL__:1a", std::nullopt},
        {"__CHANNEL__: 1", std::nullopt}, {"__channel__:1", std::nullopt}, {"x__CHANNEL__:1", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_channel_id(text), id) << text;
}

TEST(ManagedState, LookupBeforeManageAndOrder) {
    // get throws before the state is managed. manage_initial_states adds StartupState, and
    // managing a second one aborts the process, which EXPECT_DEATH checks.
    AppHarness h({"main"}, false);
    try {
        h.app.states().get<AppState>();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "state() called before manage() for brackwen::AppState");
    }
    manage_initial_states(h.app.states());
    EXPECT_NE(h.app.states().try_get<StartupState>(), nullptr);
    EXPECT_DEATH(h.app.states().manage(std::make_shared<StartupState>()), "already being managed");
}

TEST_F(RouterTest, DeepArgumentsAreRefusedBeforeAnyIsRead) {
    // Parsed without a bound, as a shell that does not bound its parse would hand it over.
    const std::string deep = R"({"id":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    for (const char* command : {"delete_host", "start_socks5_proxy", "get_app_version"}) {
        auto promise = std::make_shared<std::promise<testing::Answer>>();
        auto future = promise->get_future();
        Invocation inv{command, json::Value::parse(deep), "main",
                       [promise](bool ok, std::string t) { promise->set_value({ok, json::Value::parse(t)}); }};
        ASSERT_TRUE(router.route(std::move(inv)));
        auto a = future.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, std::string("invalid args for command `") + command +
                               "`: JSON nested deeper than 256 levels");
    }
    // One level less is read as usual.
    EXPECT_EQ(err("create_folder", R"({"name":)" + std::string(255, '[') + std::string(255, ']') + "}"),
              "invalid args `name` for command `create_folder`: invalid type: sequence, expected a string");
}

TEST(RouterTexts, NulIsRefusedInNamesAndKeptInContent) {
    AppHarness h;
    CommandTable t;
    // The handlers return sizes so a kept NUL shows in the count: "a\0b" plus "/p" is 3+2=5, and
    // "x.bak" is 5.
    t.add_loop<SampleLocalDelete>([](auto& c) { return std::uint64_t{c.args().path.size()}; });
    t.add_loop<SampleSaveText>([](auto& c) {
        auto args = c.args();
        return std::uint64_t{args.text.size() + args.path->size()};
    });
    Router router(h.app, std::move(t));
    auto call = [&](const std::string& cmd, const std::string& args) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        Invocation inv{cmd, json::Value::parse(args), "main",
                       [promise](bool ok, std::string t) { promise->set_value((ok ? "ok " : "err ") + t); }};
        router.route(std::move(inv));
        return future.get();
    };
    EXPECT_EQ(call("local_delete", R"({"path":"x\u0000.bak"})"),
              R"(err "invalid args `path` for command `local_delete`: invalid value: string \"x\\0.bak\", )"
              R"(expected a string without NUL characters")");
    EXPECT_EQ(call("local_delete", R"({"path":"x.bak"})"), "ok 5");
    EXPECT_EQ(call("save_remote_text", R"({"text":"a\u0000b","path":"/p"})"), "ok 5");
    EXPECT_EQ(call("save_remote_text", R"({"text":"ab","path":"/p\u0000"})"),
              R"(err "invalid args `path` for command `save_remote_text`: invalid value: string \"/p\\0\", )"
              R"(expected a string without NUL characters")");
}

} // namespace
} // namespace brackwen
