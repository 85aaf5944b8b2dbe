/*
 * Tests the functions that turn a terminal's end into text. record_exit_status and
 * record_exit_signal fill an EndMessages with either a closing or a failure line. signal_text
 * renders a signal name, and final_terminal_status picks one StatusEvent from a TerminalEnd. Each
 * function is fed a table of cases and every output field is compared. DisconnectSlot is checked
 * for keeping its first reason and for how it reads once poisoned.
 */
#include "session/terminal.hpp"

#include <gtest/gtest.h>

namespace brackwen::session {
namespace {

TEST(TerminalEnd, ExitMessagesOfShellAndTmux) {
    struct Case {
        bool tmux;
        std::optional<std::uint32_t> status;
        std::string signal;
        std::optional<std::string> closing, failure;
    };
    // For a plain shell each exit gives a closing line; under tmux only status 0 does, 127 reports
    // tmux as unavailable, and other statuses or a signal report a failed attach.
    const Case cases[] = {
        {false, 0, "", "Remote shell exited (status 0)", {}},
        {false, 130, "", "Remote shell exited (status 130)", {}},
        {true, 0, "", "Detached from tmux", {}},
        {true, 127, "", {}, "TMUX_UNAVAILABLE: tmux is unavailable on the remote host"},
        {true, 1, "", {}, "TMUX_ATTACH_FAILED: tmux exited with status 1"},
        {false, {}, "TERM", "Remote shell terminated by signal TERM", {}},
        {false, {}, "USR2", "Remote shell terminated by signal Custom(\"USR2\")", {}},
        {true, {}, "KILL", {}, "TMUX_ATTACH_FAILED: tmux terminated by signal KILL"},
    };
    for (const auto& c : cases) {
        EndMessages m;
        if (c.status)
            record_exit_status(m, c.tmux, *c.status);
        else
            record_exit_signal(m, c.tmux, c.signal);
        // The 999 fallback only labels a signal case in a failure message.
        EXPECT_EQ(m.closing, c.closing) << c.signal << c.status.value_or(999);
        EXPECT_EQ(m.failure, c.failure) << c.signal << c.status.value_or(999);
    }
}

TEST(TerminalEnd, SignalNames) {
    // Listed names come back unchanged.
    for (auto name : {"ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"})
        EXPECT_EQ(signal_text(name), name);
    // A name with the SIG prefix, or an empty one, is wrapped as Custom("...") rather than passed
    // through.
    EXPECT_EQ(signal_text("SIGTERM"), "Custom(\"SIGTERM\")");
    EXPECT_EQ(signal_text(""), "Custom(\"\")");
}

TEST(TerminalEnd, FinalStatusPrecedence) {
    // The two reasons differ in their flag; the cases show a true flag yields retryable true only
    // when the session is not on tmux.
    const DisconnectReason keepalive{"SSH hop 1/3: SSH keepalive timed out waiting for the server", true};
    const DisconnectReason server{"SSH hop 1/1: Server disconnected (PROTOCOL_ERROR)", false};
    struct Case {
        const char* name;
        TerminalEnd end;
        StatusEvent want;
    };
    // Builds a TerminalEnd with the given cause and lets the callback set the rest, so each case
    // names only what differs.
    auto with = [](EndCause cause, auto&& change) {
        TerminalEnd e;
        e.cause = cause;
        change(e);
        return e;
    };
    auto none = [](TerminalEnd&) {};
    // Precedence traced from the cases: a close signal beats recorded exit text, and a tmux
    // failure beats a closing line. Recorded closing text beats a lost stream, and an eof turns a
    // lost stream into a closed channel. Otherwise a lost stream reports the disconnect reason, or
    // the generic interrupted message.
    const Case cases[] = {
        {"close requested", with(EndCause::closed, none), {"closed", "SSH session closed", {}}},
        {"close signal beats exit and channel close",
         with(EndCause::channel_closed,
              [](TerminalEnd& e) {
                  e.close_signalled = true;
                  e.messages.closing = "Remote shell exited (status 0)";
              }),
         {"closed", "SSH session closed", {}}},
        {"tmux failure beats closing",
         with(EndCause::channel_closed,
              [](TerminalEnd& e) {
                  e.messages.failure = "TMUX_ATTACH_FAILED: tmux exited with status 1";
                  e.messages.closing = "Detached from tmux";
              }),
         {"error", "TMUX_ATTACH_FAILED: tmux exited with status 1", {}}},
        {"exit status after the stream ended",
         with(EndCause::stream_ended, [](TerminalEnd& e) { e.messages.closing = "Remote shell exited (status 0)"; }),
         {"closed", "Remote shell exited (status 0)", {}}},
        {"lost transport, nothing recorded", with(EndCause::stream_ended, none),
         {"error", "SSH transport was interrupted", true}},
        {"lost transport on tmux", with(EndCause::stream_ended, [](TerminalEnd& e) { e.tmux = true; }),
         {"error", "SSH transport was interrupted", {}}},
        {"lost transport, keepalive", with(EndCause::stream_ended, [&](TerminalEnd& e) { e.disconnect = keepalive; }),
         {"error", keepalive.message, true}},
        {"lost transport, keepalive on tmux",
         with(EndCause::stream_ended,
              [&](TerminalEnd& e) {
                  e.disconnect = keepalive;
                  e.tmux = true;
              }),
         {"error", keepalive.message, {}}},
        {"lost transport, not transient", with(EndCause::stream_ended, [&](TerminalEnd& e) { e.disconnect = server; }),
         {"error", server.message, {}}},
        {"stream ended after eof", with(EndCause::stream_ended, [](TerminalEnd& e) { e.eof_received = true; }),
         {"closed", "The remote SSH channel closed", {}}},
        {"write failure",
         with(EndCause::write_failed, [](TerminalEnd& e) { e.write_failure = "Write failed: Socket error"; }),
         {"error", "Write failed: Socket error", {}}},
        {"channel closed", with(EndCause::channel_closed, none), {"closed", "The remote SSH channel closed", {}}},
    };
    for (const auto& c : cases) {
        auto got = final_terminal_status(c.end);
        EXPECT_EQ(got.state, c.want.state) << c.name;
        EXPECT_EQ(got.message, c.want.message) << c.name;
        EXPECT_EQ(got.retryable, c.want.retryable) << c.name;
    }
}

TEST(DisconnectSlot, KeepsTheFirstReasonAndReadsPoisonedAsEmpty) {
    DisconnectSlot slot;
    // An empty slot yields no reason.
    EXPECT_FALSE(slot.clone());
    slot.record({"first", true});
    // The second record is ignored; the slot keeps the first reason.
    slot.record({"second", false});
    EXPECT_EQ(slot.clone(), (DisconnectReason{"first", true}));
    slot.mark_poisoned();
    // After mark_poisoned the slot reads as empty, so the default applies: the generic interrupted
    // message, marked retryable.
    EXPECT_EQ(disconnect_reason_or_default(slot.clone()), (DisconnectReason{"SSH transport was interrupted", true}));
}

} // namespace
} // namespace brackwen::session
