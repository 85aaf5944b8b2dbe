#include "commands/main_window.hpp"
#include "commands/startup.hpp"
#include "commands/router.hpp"
#include "session/session_manager.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brackwen {
namespace {

using testing::AppHarness;

// A small table that exercises the router's rules the way real rows do.
CommandTable sample_table(std::thread::id* task_thread) {
    CommandTable t;
    t.add_loop("get_app_version", [](Call&) { return json::Out("1.0.0"); });
    t.add_loop("delete_host", [](Call& c) {
        c.state();
        return json::Out(c.arg<std::string>("id"));
    });
    t.add_loop("create_folder", [](Call& c) {
        auto name = c.arg<std::string>("name");
        auto parent = c.arg<std::optional<std::string>>("parentId");
        return json::Out::array({name, parent ? json::Out(*parent) : json::Out(nullptr)});
    });
    t.add_task("start_socks5_proxy", Runs::task, [task_thread](Call c) -> asio::awaitable<json::Out> {
        auto window = c.window();
        c.arg<std::string>("sessionId");
        c.arg<std::uint16_t>("localPort");
        require_main_window(window, main_only::session_tools);
        *task_thread = std::this_thread::get_id();
        co_return json::Out("started");
    });
    t.add_task("connect_ssh", Runs::task, [](Call c) -> asio::awaitable<json::Out> {
        auto channel = c.channel("onEvent");
        channel.send(to_json(SessionEvent{StatusEvent{"connecting", std::nullopt, std::nullopt}}));
        co_return json::Out(channel.id());
    });
    t.add_task(
        "list_tmux_sessions", Runs::task,
        [](Call) -> asio::awaitable<json::Out> {
            throw Error("inner cause").wrap("tmux list failed");
            co_return nullptr;
        },
        ErrorForm::chain);
    t.add_task("get_startup_status", Runs::task_pool, [](Call c) -> asio::awaitable<json::Out> {
        require_main_window(c.window(), main_only::startup);
        auto on_pool = co_await c.app().runtime().run_blocking([] { return std::this_thread::get_id(); });
        co_return json::Out(on_pool != std::this_thread::get_id());
    });
    t.add_loop("list_hosts", [](Call& c) {
        c.state();
        return json::Out::array();
    });
    return t;
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() : router(h.app, sample_table(&task_thread)) {}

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
        return a.ok ? "<ok " + a.value.dump() + ">" : a.value.get<std::string>();
    }

    std::thread::id task_thread;
    AppHarness h;
    Router router;
};

TEST_F(RouterTest, UnknownNamesAreNotMatched) {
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
    EXPECT_EQ(call("create_folder", R"({"name":"A"})").value, json::Value::parse(R"(["A",null])"));
    EXPECT_EQ(call("create_folder", R"({"name":"A","parentId":null})").value, json::Value::parse(R"(["A",null])"));
    EXPECT_EQ(call("create_folder", R"({"name":"A","parentId":"p","zzz":1})").value,
              json::Value::parse(R"(["A","p"])"));
    // The payload object has been read as a whole: the later key wins.
    EXPECT_EQ(call("create_folder", R"({"name":1,"name":"B"})").value, json::Value::parse(R"(["B",null])"));
}

TEST_F(RouterTest, BytesPayloadIsRefusedPerKey) {
    auto promise = std::make_shared<std::promise<testing::Answer>>();
    Invocation inv{"create_folder", std::vector<std::uint8_t>{1, 2}, "main",
                   [promise](bool ok, std::string t) { promise->set_value({ok, json::Value::parse(t)}); }};
    ASSERT_TRUE(router.route(std::move(inv)));
    EXPECT_EQ(promise->get_future().get().value,
              "invalid args `name` for command `create_folder`: command create_folder expected a value for key "
              "name but the IPC call used a bytes payload");
}

TEST_F(RouterTest, MainWindowCheckComesAfterArguments) {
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
    const std::string attach_args = R"("sourceSessionId":"s","tmuxId":"$1","cols":80)";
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
    EXPECT_NE(task_thread, std::this_thread::get_id());
    auto p = call("get_startup_status", "{}");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.value, true); // the blocking step ran on another thread than the task
}

TEST_F(RouterTest, ChannelsDeliverAndAcceptOnePlus) {
    EXPECT_EQ(call("connect_ssh", R"({"onEvent":"__CHANNEL__:+7"})").value, 7);
    EXPECT_EQ(call("connect_ssh", R"({"onEvent":"__CHANNEL__:4294967295"})").value, 4294967295u);
    EXPECT_EQ(err("connect_ssh", R"({"onEvent":"__CHANNEL__:++7"})"),
              "invalid channel value `__CHANNEL__:++7`, expected a string in the `__CHANNEL__:ID` format");
    EXPECT_EQ(err("connect_ssh", R"({"onEvent":"__CHANNEL__:-0"})"),
              "invalid channel value `__CHANNEL__:-0`, expected a string in the `__CHANNEL__:ID` format");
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
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"__CHANNEL__:0", 0u},         {"__CHANNEL__:+7", 7u},     {"__CHANNEL__:007", 7u},
        {"__CHANNEL__:4294967295", 4294967295u},                    {"__CHANNEL__:4294967296", std::nullopt},
        {"__CHANNEL__:", std::nullopt}, {"__CHANNEL__:+", std::nullopt}, {"__CHANNEL__:1a", std::nullopt},
        {"__CHANNEL__: 1", std::nullopt}, {"__channel__:1", std::nullopt}, {"x__CHANNEL__:1", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(parse_channel_id(text), id) << text;
}

TEST(ManagedState, LookupBeforeManageAndOrder) {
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
    t.add_loop("local_delete", [](Call& c) { return json::Out(c.arg<std::string>("path").size()); });
    t.add_loop("save_remote_text", [](Call& c) {
        return json::Out(c.arg<std::string>("text").size() + c.arg<std::optional<std::string>>("path")->size());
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
