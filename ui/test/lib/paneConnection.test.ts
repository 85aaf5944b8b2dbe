import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PaneConnection, TERMINAL_RESET_SEQUENCE, type PaneSpec, type PaneTerminal } from "../../src/lib/paneConnection";
import { defaultPaneDeps } from "../../src/lib/paneDeps";
import { FakeBridge } from "../support/fakeBridge";

const texts = {
  connecting: "Connecting...",
  sessionClosed: "Session closed",
  tmuxClosed: "tmux closed",
  tmuxSourceEnded: "source ended",
  tmuxUnavailable: "tmux is unavailable here",
  tmuxAttachFailed: (detail: string) => `could not attach (${detail})`,
  connectionError: "Connection error: ",
  hostKeyChanged: "Not connected: key changed",
  hostKeyNotTrusted: "Not connected: not trusted",
};

class FakeTerminal implements PaneTerminal {
  out: string[] = [];
  notices: [string, string][] = [];
  dims: { cols: number; rows: number } | null = { cols: 100, rows: 30 };
  write(bytes: Uint8Array) { this.out.push(new TextDecoder().decode(bytes)); }
  writeText(text: string) { this.out.push(text); }
  notice(text: string, tone: "grey" | "red") { this.notices.push([tone, text]); }
  size() { return this.dims; }
  focusIfActive() {}
}

const sshSpec: PaneSpec = { protocol: "ssh", hostId: "host-1", quickConfig: null, tmuxAttachment: null };
let bridge: FakeBridge;
let term: FakeTerminal;
let auto = true;
let ids = 0;
let sourceLive = false;

function pane(spec: PaneSpec = sshSpec) {
  const deps = defaultPaneDeps({ texts, autoReconnect: () => auto, tmuxSourceLive: () => sourceLive });
  deps.newId = () => `attempt-${++ids}`;
  return new PaneConnection(spec, term, deps);
}

/** connect_ssh answers are held until the test settles them. */
function deferredConnect() {
  const pending: { resolve: (v: string) => void; reject: (e: unknown) => void; args: Record<string, unknown> }[] = [];
  bridge.on("connect_ssh", (args) => new Promise((resolve, reject) => pending.push({ resolve, reject, args })));
  return pending;
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  term = new FakeTerminal();
  auto = true;
  ids = 0;
  sourceLive = false;
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("connecting a pane", () => {
  it("sends the attempt id, channel and size, then routes channel messages", async () => {
    const pending = deferredConnect();
    const p = pane();
    p.connect();
    expect(p.view.state).toBe("connecting");
    const args = pending[0].args;
    expect(args).toMatchObject({ hostId: "host-1", quickConfig: null, authAttemptId: "attempt-1", cols: 100, rows: 30 });
    expect(String(args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
    bridge.send(args.onEvent, { type: "sshRoute", stage: "tcp", host: "h", port: 22, hop: 1, total: 2 });
    bridge.send(args.onEvent, { type: "data", bytes: [104, 105] });
    bridge.send(args.onEvent, { type: "data", bytes: Uint8Array.of(33) }); // as the window shell's bridge hands it
    term.dims = { cols: 120, rows: 40 };
    pending[0].resolve("s-1");
    await vi.runAllTimersAsync();
    expect(p.view).toMatchObject({ state: "connected", sessionId: "s-1" });
    expect(p.view.route).toHaveLength(1);
    expect(term.out).toEqual(["hi", "!"]);
    // Resized while connecting: the session learns the new size.
    expect(bridge.callsOf("resize_session")).toEqual([{ sessionId: "s-1", cols: 120, rows: 40 }]);
  });

  it("ignores a stale answer and closes its late session at once", async () => {
    const pending = deferredConnect();
    const p = pane();
    p.connect();
    p.connect();
    expect(bridge.callsOf("cancel_ssh_attempt")).toEqual([{ id: "attempt-1" }]);
    bridge.send(pending[0].args.onEvent, { type: "data", bytes: [65] });
    pending[0].resolve("old");
    pending[1].resolve("new");
    await vi.runAllTimersAsync();
    expect(p.view.sessionId).toBe("new");
    expect(term.out).toEqual([]);
    expect(bridge.callsOf("close_session")).toEqual([{ sessionId: "old" }]);
  });

  it("disposing cancels the attempt and closes a session that arrives later", async () => {
    const pending = deferredConnect();
    const p = pane();
    p.connect();
    p.dispose();
    pending[0].resolve("late");
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("cancel_ssh_attempt")).toEqual([{ id: "attempt-1" }]);
    expect(bridge.callsOf("close_session")).toEqual([{ sessionId: "late" }]);
  });

  it.each([
    ["unknown", true],
    ["mismatch", true],
    ["other", false],
  ])("host-key challenge with status %s is shown=%s", async (status, shown) => {
    const challenge = { status, hostPort: "h:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:x", expectedFingerprint: null };
    bridge.on("connect_ssh", () => { throw `HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`; });
    const p = pane();
    p.connect();
    await vi.runAllTimersAsync();
    expect(p.view.state).toBe("error");
    expect(p.view.challenge !== null).toBe(shown);
    expect(term.notices.length === 0).toBe(shown);
  });

  it.each([
    ["mismatch", "Not connected: key changed"],
    ["unknown", "Not connected: not trusted"],
  ])("closing a %s challenge without trusting writes the reason into the pane", async (status, reason) => {
    const challenge = { status, hostPort: "h:22", algorithm: "a", fingerprint: "f", expectedFingerprint: "g" };
    bridge.on("connect_ssh", () => { throw `HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`; });
    const p = pane();
    p.connect();
    await vi.runAllTimersAsync();
    p.dismissChallenge();
    expect(term.notices).toEqual([["red", reason]]);
    expect(p.view).toMatchObject({ state: "error", challenge: null, message: reason });
    p.dismissChallenge();
    expect(term.notices.length).toBe(1);
    expect(bridge.callsOf("trust_host_key")).toEqual([]);
  });

  it("trust & connect pins the key, then connects without asking again", async () => {
    let first = true;
    bridge.on("connect_ssh", () => {
      if (first) { first = false; throw 'HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"h:22","algorithm":"a","fingerprint":"f","expectedFingerprint":null}'; }
      return "s-2";
    });
    const p = pane();
    p.connect();
    await vi.runAllTimersAsync();
    await p.trustAndConnect();
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("trust_host_key")).toEqual([{ hostPort: "h:22", algorithm: "a", fingerprint: "f" }]);
    expect(p.view).toMatchObject({ state: "connected", sessionId: "s-2", challenge: null });
  });

  it("writes a connection error without the transient prefix", async () => {
    bridge.on("connect_ssh", () => { throw "SSH_TRANSIENT_CONNECT: SSH hop 1/1 (h:22) TCP connect timed out"; });
    const p = pane();
    p.connect();
    await vi.runAllTimersAsync();
    expect(term.notices).toEqual([["red", "Connection error: SSH hop 1/1 (h:22) TCP connect timed out"]]);
    // A first manual connection is not retried automatically.
    expect(p.view.reconnect).toBeNull();
    expect(bridge.callsOf("connect_ssh")).toHaveLength(1);
  });

  it("a failed write shows only while its session is the live one", async () => {
    bridge.on("connect_ssh", () => "s-1");
    const p = pane();
    p.connect();
    await vi.runAllTimersAsync();
    const events = bridge.callsOf("connect_ssh")[0].onEvent;
    // Typed as the session ended: the end says why, not the write.
    bridge.send(events, { type: "status", state: "closed", message: null });
    p.writeFailed("Failed to write to session", "s-1");
    expect(p.view).toMatchObject({ state: "closed", message: "Session closed" });
    // The end may come after the failure: it still has the last word.
    const q = pane();
    q.connect();
    await vi.runAllTimersAsync();
    q.writeFailed("Failed to write to session", "another");
    expect(q.view.state).toBe("connected");
    q.writeFailed("Failed to write to session", "s-1");
    expect(q.view).toMatchObject({ state: "error", message: "Failed to write to session" });
    bridge.send(bridge.callsOf("connect_ssh")[1].onEvent, { type: "status", state: "closed", message: null });
    expect(q.view).toMatchObject({ state: "closed", message: "Session closed" });
  });

  it("a tmux pane whose source session is gone fails with its own text", async () => {
    const p = pane({ ...sshSpec, tmuxAttachment: { sourceSessionId: "src", tmuxId: "$1" } });
    p.connect();
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("attach_tmux_session")).toEqual([]);
    expect(term.notices).toEqual([["red", "Connection error: source ended"]]);
  });

  it("says the back end's tmux failures in words, whether the attach fails or the session ends", async () => {
    sourceLive = true;
    const tmuxSpec = { ...sshSpec, tmuxAttachment: { sourceSessionId: "src", tmuxId: "$1" } };
    const cases: [string, string][] = [
      ["TMUX_UNAVAILABLE: tmux is unavailable on the remote host", "tmux is unavailable here"],
      ["TMUX_ATTACH_FAILED: tmux exited with status 1", "could not attach (tmux exited with status 1)"],
      ["TMUX_ATTACH_FAILED: tmux terminated by signal TERM", "could not attach (tmux terminated by signal TERM)"],
      ["Remote shell exited (status 2)", "Remote shell exited (status 2)"],
    ];
    for (const [sent, shown] of cases) {
      // Ended by its status...
      term = new FakeTerminal();
      bridge.on("attach_tmux_session", () => "s-tmux");
      const ended = pane(tmuxSpec);
      ended.connect();
      await vi.advanceTimersByTimeAsync(0);
      bridge.send(bridge.callsOf("attach_tmux_session").at(-1)!.onEvent, { type: "status", state: "error", message: sent });
      expect(term.notices, sent).toEqual([["grey", shown]]);
      expect(ended.view.message).toBe(shown);
      // ...or refused at once.
      term = new FakeTerminal();
      bridge.on("attach_tmux_session", () => { throw sent; });
      const refused = pane(tmuxSpec);
      refused.connect();
      await vi.runAllTimersAsync();
      expect(term.notices, sent).toEqual([["red", `Connection error: ${shown}`]]);
    }
  });
});

describe("automatic reconnect", () => {
  async function dropAfterConnect(p: PaneConnection, status: Record<string, unknown>) {
    p.connect();
    await vi.advanceTimersByTimeAsync(0);
    const channel = bridge.callsOf("connect_ssh").at(-1)!.onEvent;
    bridge.send(channel, { type: "status", state: "connected", message: null });
    bridge.send(channel, { type: "status", ...status });
  }

  it("retries a retryable drop after 5 s, 3 attempts in all while failures are transient", async () => {
    let n = 0;
    bridge.on("connect_ssh", () => {
      n += 1;
      if (n === 1) return "s-1";
      throw `SSH_TRANSIENT_CONNECT:down ${n}`;
    });
    const p = pane();
    await dropAfterConnect(p, { state: "closed", message: "Connection lost", retryable: true });
    expect(bridge.callsOf("close_session")).toEqual([{ sessionId: "s-1" }]);
    expect(p.view.reconnect).toEqual({ attempt: 1, remaining: 5 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(p.view.reconnect).toEqual({ attempt: 1, remaining: 4 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(n).toBe(2);
    expect(term.out).toContain(TERMINAL_RESET_SEQUENCE);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(n).toBe(4);
    expect(p.view.reconnect).toBeNull();
    expect(p.view.message).toBe("down 4");
  });

  it.each([
    ["no retryable flag", sshSpec, { state: "closed", message: null }, true],
    ["retryable false", sshSpec, { state: "error", message: "x", retryable: false }, true],
    ["preference off", sshSpec, { state: "closed", message: null, retryable: true }, false],
    ["local pane", { ...sshSpec, protocol: "local" as const, hostId: null }, { state: "closed", message: null, retryable: true }, true],
  ])("%s never reconnects", async (_name, spec, status, pref) => {
    auto = pref;
    bridge.on("connect_ssh", () => "s-1").on("connect_local_shell", () => "s-1");
    const p = pane(spec);
    p.connect();
    await vi.advanceTimersByTimeAsync(0);
    const cmd = spec.protocol === "local" ? "connect_local_shell" : "connect_ssh";
    const channel = bridge.callsOf(cmd)[0].onEvent;
    bridge.send(channel, { type: "status", state: "connected", message: null });
    bridge.send(channel, { type: "status", ...status });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(p.view.reconnect).toBeNull();
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    expect(term.notices.at(-1)?.[1]).toBe(status.message ?? "Session closed");
  });

  it("a non-transient failure ends the sequence; switching the preference off cancels the countdown", async () => {
    let n = 0;
    bridge.on("connect_ssh", () => {
      n += 1;
      if (n === 1) return "s-1";
      throw "Authentication failed";
    });
    const p = pane();
    await dropAfterConnect(p, { state: "closed", message: null, retryable: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(n).toBe(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(n).toBe(2);

    const q = pane();
    n = 0;
    await dropAfterConnect(q, { state: "closed", message: null, retryable: true });
    expect(q.view.reconnect).not.toBeNull();
    auto = false;
    q.preferenceChanged();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(q.view.reconnect).toBeNull();
    expect(n).toBe(1);
  });
});

