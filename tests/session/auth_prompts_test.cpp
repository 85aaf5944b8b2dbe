/*
 * Tests the SSH prompt and connection-attempt bookkeeping: the registry's limits on pending
 * prompts and active attempts, how answers are checked and delivered, how cancellations are
 * remembered for a time, and the filter applied to prompt text. The fixture tests drive prompts
 * through the app harness's router and headless shell. They spawn coroutines on the harness
 * runtime and poll the shell's recorded messages until a prompt or dismissal event appears. A
 * prompt's id is always read from its emitted event before answers, cancellations or removals are
 * sent against it. The refusal helper turns a thrown Error into its message, so each rejection is
 * compared as text.
 */
#include "core/text.hpp"
#include "session/auth_prompts.hpp"
#include "session/window_prompts.hpp"

#include "session/fake_terminal.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brackwen::session {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One fixed attempt id is shared by the duplicate, cancellation-memory and cross-window cases, so
// they all key on the same value.
const std::string attempt_a = "6f1c8a52-3b4e-4d0f-9a7c-2e5b8d1f0a63";

// Runs f and returns the message of any Error it throws, or the "<no error>" sentinel when f
// returns normally; other exception types propagate and fail the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(ConnectionAttemptRegistry, PromptLimitsAndAnswers) {
    ConnectionAttemptRegistry r;
    std::vector<ConnectionAttemptRegistry::Prompt> prompts;
    // Sixteen prompts, alternating zero and one question (i % 2), fill the registry; the
    // seventeenth is refused, so sixteen pending prompts is the limit.
    for (int i = 0; i < 16; ++i) prompts.push_back(r.register_auth_prompt("main", i % 2));
    EXPECT_EQ(refusal([&] { r.register_auth_prompt("main", 1); }), "Too many pending SSH prompts");

    // Registered with i = 0, so this prompt expects exactly zero answers.
    auto& zero = prompts[0]; // no questions
    // One answer for a zero-question prompt is rejected on its count, and nothing is delivered, so
    // the prompt stays pending for the calls below.
    EXPECT_EQ(refusal([&] { r.deliver_auth_answers("main", zero.id, std::vector<std::string>{"x"}); }),
              "Incorrect number of SSH prompt answers");
    // Prompt ids are scoped by window: a valid id sent from another window is reported as gone,
    // not as a wrong count.
    EXPECT_EQ(refusal([&] { r.deliver_auth_answers("other", zero.id, std::vector<std::string>{}); }),
              "SSH prompt is no longer available");
    r.deliver_auth_answers("main", zero.id, std::vector<std::string>{});
    EXPECT_EQ(zero.answers.take(), PromptAnswers(std::vector<std::string>{}));
    // A successful delivery removes the prompt, so a second delivery to the same id finds nothing.
    EXPECT_EQ(refusal([&] { r.deliver_auth_answers("main", zero.id, std::vector<std::string>{}); }),
              "SSH prompt is no longer available");
    // This registration succeeds only because the delivered prompt freed its slot, bringing the
    // pending count from sixteen down to fifteen.
    r.register_auth_prompt("main", 1); // room again

    auto& one = prompts[1];
    // 4097 characters is one past the limit; the next delivery shows that exactly 4096 is
    // accepted.
    EXPECT_EQ(refusal([&] { r.deliver_auth_answers("main", one.id, std::vector<std::string>{std::string(4097, 'a')}); }),
              "SSH prompt answer is too long");
    r.deliver_auth_answers("main", one.id, std::vector<std::string>{std::string(4096, 'a')});
    EXPECT_EQ(one.answers.take()->value()[0].size(), 4096u);

    // nullopt is how a cancellation is delivered; the receiver still fires, carrying an empty
    // PromptAnswers rather than staying unfired.
    r.deliver_auth_answers("main", prompts[2].id, std::nullopt); // the user cancelled
    EXPECT_TRUE(prompts[2].answers.fired());
    EXPECT_EQ(prompts[2].answers.take(), std::optional<PromptAnswers>(PromptAnswers())) << "delivered, empty";

    { auto gone = std::move(prompts[3].answers); } // the waiting round ended
    EXPECT_EQ(refusal([&] { r.deliver_auth_answers("main", prompts[3].id, std::vector<std::string>{"x"}); }),
              "SSH prompt is no longer available");

    // Once the registry is poisoned, both prompt registration and attempt cancellation fail with
    // the same state error.
    r.mark_poisoned();
    EXPECT_EQ(refusal([&] { r.register_auth_prompt("main", 1); }), "SSH prompt state unavailable");
    EXPECT_EQ(refusal([&] { r.cancel_connection_attempt({"main", *Uuid::parse(attempt_a)}); }),
              "SSH prompt state unavailable");
}

TEST(ConnectionAttemptRegistry, AttemptsAndRememberedCancellations) {
    // A fake clock that the registry reads through the lambda; advancing now moves the registry's
    // time without any real waiting.
    SteadyTime now(std::chrono::hours(5));
    ConnectionAttemptRegistry r([&] { return now; });
    // key goes through parse_attempt_id, so case and brace variants of one id produce the same
    // AttemptKey.
    auto key = [](std::string window, const std::string& id) { return AttemptKey{std::move(window), *parse_attempt_id(id)}; };

    std::vector<CancelReceiver> active;
    // 128 attempts fill the registry; their receivers are kept in active so the attempts stay
    // registered for the limit check.
    for (int i = 0; i < 128; ++i) active.push_back(r.begin_connection_attempt({"main", Uuid::random_v4()}));
    EXPECT_EQ(refusal([&] { r.begin_connection_attempt(key("main", attempt_a)); }), "Too many connection attempts");
    // Ending an attempt that was never begun is a no-op, so the count stays at 128.
    r.end_connection_attempt({"main", Uuid{}}); // unknown: nothing to remove
    EXPECT_EQ(r.active_attempts(), 128u);
    active.clear();
    // The remaining checks use a new registry on the same clock, so the full one plays no further
    // part.
    ConnectionAttemptRegistry fresh([&] { return now; });

    auto a = fresh.begin_connection_attempt(key("main", attempt_a));
    EXPECT_EQ(refusal([&] { fresh.begin_connection_attempt(key("main", attempt_a)); }),
              "Connection attempt is already active");
    // The upper-case, brace-wrapped form of the id parses to the same Uuid, so the duplicate check
    // still matches.
    auto upper = attempt_a;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(refusal([&] { fresh.begin_connection_attempt(key("main", "{" + upper + "}")); }),
              "Connection attempt is already active");
    // The same id under another window is a separate key and is accepted.
    auto other_window = fresh.begin_connection_attempt(key("other", attempt_a));

    // Cancelling fires only the receiver whose window and id both match; the "other" attempt keeps
    // running.
    fresh.cancel_connection_attempt(key("main", attempt_a));
    EXPECT_TRUE(a.fired());
    EXPECT_FALSE(other_window.fired());
    // A cancelled key is remembered, and a new begin with it is refused.
    EXPECT_EQ(refusal([&] { fresh.begin_connection_attempt(key("main", attempt_a)); }),
              "Connection attempt was cancelled");
    // The memory lasts exactly 15 seconds: still refused at 14999 ms after the cancel, accepted
    // once the clock reaches 15000 ms.
    now += 14999ms;
    EXPECT_EQ(refusal([&] { fresh.begin_connection_attempt(key("main", attempt_a)); }),
              "Connection attempt was cancelled");
    now += 1ms;
    auto again = fresh.begin_connection_attempt(key("main", attempt_a));
    // Ending an attempt, unlike cancelling it, leaves no memory, so the key can begin again at
    // once.
    fresh.end_connection_attempt(key("main", attempt_a));
    auto after_end = fresh.begin_connection_attempt(key("main", attempt_a));

    // Remembered cancellations: 128 at most, the oldest pushed out.
    ConnectionAttemptRegistry many([&] { return now; });
    std::vector<Uuid> ids;
    // 129 cancellations against a cap of 128 push out the first one: ids.front() may begin again,
    // while ids[1] is still remembered.
    for (int i = 0; i < 129; ++i) {
        ids.push_back(Uuid::random_v4());
        many.cancel_connection_attempt({"main", ids.back()});
    }
    EXPECT_EQ(many.remembered_cancellations(), 128u);
    many.begin_connection_attempt({"main", ids.front()});
    EXPECT_EQ(refusal([&] { many.begin_connection_attempt({"main", ids[1]}); }), "Connection attempt was cancelled");

    // A malformed id throws, but an absent id (nullopt) yields an empty optional rather than an
    // error.
    EXPECT_EQ(refusal([] { parse_attempt_id(std::string("")); }), "Invalid connection attempt ID");
    EXPECT_EQ(refusal([] { parse_attempt_id(std::string("not-a-uuid")); }), "Invalid connection attempt ID");
    EXPECT_FALSE(parse_attempt_id(std::nullopt));
}

TEST(FilterPromptText, KeepsPrintableTextTabAndLineFeed) {
    struct Case {
        std::string in, out;
    };
    // Each case pairs raw server text with what filter_prompt_text keeps. Carriage return, bell,
    // escape, delete and the C1 control (UTF-8 c2 85) are dropped. Tab, line feed and multibyte
    // characters such as no-break space and é are kept. An escape sequence loses only its ESC
    // byte, so the bracket text after it stays visible.
    const Case cases[] = {
        {"Password: ", "Password: "},
        {"Code\r\n", "Code\n"},
        {"a\tb\x07", "a\tb"},
        {"\x1b[31mred", "[31mred"},
        {"x\x7f\xc2\x85y\xc2\xa0", "xy\xc2\xa0"}, // delete and C1 dropped, no-break space kept
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_prompt_text(c.in), c.out) << c.in;
}

// Stands in for a connect that stops at a one-time-code prompt.
asio::awaitable<std::string> connect_with_prompt(AuthPromptEmitter emitter) {
    // Builds a request with one question, echo off, then suspends on emitter.ask until the round
    // ends; at(0) takes the single answer to that question.
    SshAuthPromptRequest request;
    request.host = "h";
    request.port = 22;
    request.username = "u";
    request.prompts.push_back({"OTP", false});
    auto asked = emitter.ask(std::move(request));
    std::vector<std::string> answers = co_await std::move(asked);
    co_return answers.at(0);
}

// Prompts through the real router and the headless shell.
class Prompts : public ::testing::Test {
protected:
    // Installs the fixture's registry in the app state, so that commands routed through the
    // harness act on the same registry the tests inspect.
    void SetUp() override {
        auto state = std::make_shared<AppState>();
        state->auth_prompts = registry;
        h.app.states().manage(state);
    }
    // Filters the headless shell's recorded messages down to events with the given name, keeping
    // their recorded order.
    std::vector<shell::HeadlessShell::Message> events_named(const std::string& name) {
        std::vector<shell::HeadlessShell::Message> out;
        for (auto& m : h.shell.messages())
            if (m.kind == shell::HeadlessShell::Message::Kind::event && m.name == name) out.push_back(m);
        return out;
    }
    SshAuthPromptRequest hop() {
        // Hop 2 of 3 to an IPv6 literal on port 2222; the three trailing members are left empty
        // for each test to fill in.
        return {"[::1]", 2222, "alice", 2, 3, {}, {}, {}};
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> a) {
        // Spawns the coroutine on the harness runtime and returns a future, so the test thread can
        // block on get() while the runtime thread runs the prompt.
        return asio::co_spawn(h.runtime.io(), std::move(a), asio::use_future);
    }

    // Declared before h, so the registry already exists when SetUp hands it to h's app.
    std::shared_ptr<ConnectionAttemptRegistry> registry = ConnectionAttemptRegistry::create();
    brackwen::testing::AppHarness h;
};

TEST_F(Prompts, AnsweredRoundGoesOnlyToItsWindowAndIsDismissed) {
    // The emitter is bound to window "other"; the answerer's result is an optional vector of
    // answers.
    WindowPromptAnswerer answerer(make_auth_prompt_emitter(registry, h.shell, "other"));
    auto request = hop();
    request.name = "Duo";
    request.instructions = "Enter code\n";
    request.prompts = {{"Code: ", false}, {"Again: ", true}};
    auto answers = start(answerer.answer(std::move(request)));
    // The prompt event is emitted on the runtime thread, so the test polls for it instead of
    // reading the messages at once.
    ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-prompt").size() == 1; }));
    auto shown = events_named("ssh-auth-prompt")[0];
    EXPECT_EQ(shown.window, "other");
    auto payload = json::Value::parse(shown.json);
    auto id = payload["id"].get<std::string>();
    // The id is random, so it is taken out of the payload and only its position as the first key
    // is checked; the rest of the payload is compared whole.
    payload.erase("id");
    EXPECT_EQ(shown.json.substr(0, 7), R"({"id":")");
    EXPECT_EQ(payload, json::Value::parse(R"({"host":"[::1]","port":2222,"username":"alice","hop":2,"total":3,
        "name":"Duo","instructions":"Enter code\n","prompts":[{"text":"Code: ","echo":false},{"text":"Again: ","echo":true}]})"));

    // An answer sent from main is refused as unavailable, because the prompt belongs to "other".
    EXPECT_EQ(h.error("respond_ssh_auth", R"({"id":")" + id + R"(","answers":["1","2"]})", "main"),
              "SSH prompt is no longer available");
    // A wrong answer count from the right window is refused and leaves the prompt pending, so the
    // next call can still answer it.
    EXPECT_EQ(h.error("respond_ssh_auth", R"({"id":")" + id + R"(","answers":["1"]})", "other"),
              "Incorrect number of SSH prompt answers");
    EXPECT_TRUE(h.call("respond_ssh_auth", R"({"id":")" + id + R"(","answers":["123","123"]})", "other").ok);
    EXPECT_EQ(answers.get(), std::optional(std::vector<std::string>{"123", "123"}));
    // Answering dismisses the prompt exactly once, in its own window, with the id sent as a JSON
    // string.
    auto dismissed = events_named("ssh-auth-dismiss");
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].window, "other");
    EXPECT_EQ(dismissed[0].json, "\"" + id + "\"");
    EXPECT_EQ(registry->pending_prompts(), 0u);
}

TEST_F(Prompts, RoundsThatEndWithoutAnswers) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> act;
        std::string error;
        // The 60 s default is far longer than the test runs, so only the 300 ms case can expire.
        std::chrono::milliseconds limit = 60s; // only the expiring round may run out of time
    };
    // Three ways a round ends without answers: null answers sent through the router, the 300 ms
    // limit running out, and the prompt being removed from the registry. Each ends in its own
    // error text and a dismissal.
    const Case cases[] = {
        {"user cancelled",
         [&](const std::string& id) { h.call("respond_ssh_auth", R"({"id":")" + id + R"(","answers":null})"); },
         "SSH authentication was cancelled"},
        {"expired", [](const std::string&) {}, "SSH authentication prompt expired", 300ms},
        {"withdrawn", [&](const std::string& id) { registry->remove_auth_prompt(id); }, "SSH authentication prompt closed"},
    };
    for (const auto& c : cases) {
        // The cases share one fixture and one shell log, so earlier prompts are counted first and
        // only the new one is waited for.
        auto before = events_named("ssh-auth-prompt").size();
        auto emitter = make_auth_prompt_emitter(registry, h.shell, "main");
        auto round = start(emitter.ask(hop(), c.limit));
        ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-prompt").size() == before + 1; })) << c.name;
        auto id = json::Value::parse(events_named("ssh-auth-prompt").back().json)["id"].get<std::string>();
        c.act(id);
        // get() rethrows the Error that ended the coroutine, and refusal turns it into text.
        EXPECT_EQ(refusal([&] { round.get(); }), c.error) << c.name;
        EXPECT_EQ(events_named("ssh-auth-dismiss").back().json, "\"" + id + "\"") << c.name;
        EXPECT_EQ(registry->pending_prompts(), 0u) << c.name;
    }
}

TEST_F(Prompts, CancellingTheAttemptEndsThePromptAndDismissesIt) {
    auto emitter = make_auth_prompt_emitter(registry, h.shell, "main");
    // run_connection_attempt registers the attempt under main and runs connect_with_prompt, which
    // then waits at its prompt.
    auto attempt = start(run_connection_attempt(registry, "main", parse_attempt_id(attempt_a), connect_with_prompt(emitter)));
    ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-prompt").size() == 1; }));
    // The cancel call from "other" succeeds but matches no key; the 20 ms wait then confirms the
    // attempt is still running.
    EXPECT_TRUE(h.call("cancel_ssh_attempt", R"({"id":")" + attempt_a + R"("})", "other").ok) << "other window: no effect";
    EXPECT_EQ(attempt.wait_for(20ms), std::future_status::timeout);
    EXPECT_TRUE(h.call("cancel_ssh_attempt", R"({"id":")" + attempt_a + R"("})").ok);
    // Cancelling ends the attempt with the cancellation error even though the prompt was never
    // answered, and the prompt is then dismissed.
    EXPECT_EQ(refusal([&] { attempt.get(); }), "Connection attempt was cancelled");
    ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-dismiss").size() == 1; }));
    EXPECT_EQ(registry->pending_prompts(), 0u);
    EXPECT_EQ(registry->active_attempts(), 0u);
    // The router rejects a malformed id before it reaches the registry's attempt lookup.
    EXPECT_EQ(h.error("cancel_ssh_attempt", R"({"id":"nope"})"), "Invalid connection attempt ID");
}

// The end of the program: every attempt still connecting, with an id or
// without, ends at once with the program's text, and one that begins after
// the sweep is refused before it connects at all.
TEST_F(Prompts, TheProgramsEndCancelsEveryAttemptAndTakesNoMore) {
    auto emitter = make_auth_prompt_emitter(registry, h.shell, "main");
    // One attempt has an id and one has none, in different windows; both must reach their prompts
    // before the sweep.
    auto named = start(run_connection_attempt(registry, "main", parse_attempt_id(attempt_a), connect_with_prompt(emitter)));
    auto unnamed = start(run_connection_attempt(registry, "other", std::nullopt, connect_with_prompt(emitter)));
    ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-prompt").size() == 2; }));

    // close_all is bounded at 10 s and returns true here, with both attempts ending with the
    // closing text.
    EXPECT_TRUE(registry->close_all(10s));
    EXPECT_EQ(refusal([&] { named.get(); }), "The application is closing");
    EXPECT_EQ(refusal([&] { unnamed.get(); }), "The application is closing");
    EXPECT_EQ(registry->active_attempts(), 0u);
    ASSERT_TRUE(eventually([&] { return events_named("ssh-auth-dismiss").size() == 2; }));

    // After the sweep, new attempts with or without an id are refused with the closing text and
    // emit no prompt, as the final count checks.
    for (auto id : {parse_attempt_id(std::string("0b5e4a36-94b1-4c4f-8d2e-7f1a3c9b6d20")), std::optional<Uuid>()}) {
        auto late = start(run_connection_attempt(registry, "main", id, connect_with_prompt(emitter)));
        EXPECT_EQ(refusal([&] { late.get(); }), "The application is closing");
    }
    EXPECT_EQ(events_named("ssh-auth-prompt").size(), 2u) << "a refused attempt connects nothing";
}

} // namespace
} // namespace brackwen::session
