import { describe, expect, it } from "vitest";
import type { LocalForwardInfo, Socks5ProxyInfo } from "../../src/api/records";
import {
  createToolPoller,
  destination,
  parsePort,
  POLL_MS,
  proxyAddress,
  readForwardForm,
  FORWARD_DEFAULTS,
  type ToolLists,
} from "../../src/lib/portForwarding";
import { chooseSession, toolSessions } from "../../src/lib/sessionTools";

const fwd = (localPort: number, remoteHost = "127.0.0.1", remotePort = 80): LocalForwardInfo => ({
  id: `f${localPort}`,
  localPort,
  remoteHost,
  remotePort,
  lastError: null,
});
const proxy = (localPort: number): Socks5ProxyInfo => ({ id: `p${localPort}`, localPort, lastError: null });

// Timers run by hand, so the test says exactly when a poll is due.
function manualTimers() {
  const due = new Map<number, { fn: () => void; ms: number }>();
  let next = 1;
  return {
    setTimer: (fn: () => void, ms: number) => {
      due.set(next, { fn, ms });
      return next++;
    },
    clearTimer: (h: unknown) => void due.delete(h as number),
    pending: () => [...due.values()].map((d) => d.ms),
    fire() {
      const all = [...due.entries()];
      due.clear();
      for (const [, d] of all) d.fn();
    },
  };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("listing poll", () => {
  it("fetches both lists together, sorted, and polls every 3 s only while any exist", async () => {
    const timers = manualTimers();
    let answers: [LocalForwardInfo[], Socks5ProxyInfo[]] = [[fwd(9050), fwd(1080)], [proxy(41000), proxy(2000)]];
    const calls: string[] = [];
    const seen: ToolLists[] = [];
    const poller = createToolPoller("s1", {
      listForwards: async (id) => (calls.push(`forwards ${id}`), answers[0]),
      listProxies: async (id) => (calls.push(`proxies ${id}`), answers[1]),
      onLists: (l) => seen.push(l),
      onError: () => {},
      ...timers,
    });
    await poller.refresh();
    expect(calls).toEqual(["forwards s1", "proxies s1"]);
    expect(seen[0].forwards.map((f) => f.localPort)).toEqual([1080, 9050]);
    expect(seen[0].proxies.map((p) => p.localPort)).toEqual([2000, 41000]);
    expect(timers.pending()).toEqual([POLL_MS]);

    answers = [[], []];
    timers.fire();
    await settle();
    expect(seen).toHaveLength(2);
    expect(timers.pending()).toEqual([]);
    poller.stop();
  });

  it("a failure stops the polling and is reported as its text", async () => {
    const timers = manualTimers();
    const errors: string[] = [];
    let fail = false;
    const poller = createToolPoller("s1", {
      listForwards: async () => {
        if (fail) throw "Port forwarding state unavailable";
        return [fwd(1)];
      },
      listProxies: async () => [],
      onLists: () => {},
      onError: (e) => errors.push(e),
      ...timers,
    });
    await poller.refresh();
    fail = true;
    timers.fire();
    await settle();
    expect(errors).toEqual(["Port forwarding state unavailable"]);
    expect(timers.pending()).toEqual([]);
  });

  it("answers after stop or of an older fetch are dropped", async () => {
    const timers = manualTimers();
    const seen: number[] = [];
    const releases: Array<() => void> = [];
    let n = 0;
    const poller = createToolPoller("s1", {
      listForwards: () => {
        const mine = ++n;
        return new Promise((r) => releases.push(() => r([fwd(mine)])));
      },
      listProxies: async () => [],
      onLists: (l) => seen.push(l.forwards[0].localPort),
      onError: () => {},
      ...timers,
    });
    const first = poller.refresh();
    const second = poller.refresh();
    releases[1]();
    releases[0]();
    await Promise.all([first, second]);
    expect(seen).toEqual([2]);
    poller.stop();
    const third = poller.refresh();
    releases[2]();
    await third;
    expect(seen).toEqual([2]);
    expect(timers.pending()).toEqual([]);
  });
});

describe("forms and texts", () => {
  it.each([
    ["", true, 0],
    ["", false, null],
    [" 8080 ", true, 8080],
    ["0", true, 0],
    ["0", false, null],
    ["65535", false, 65535],
    ["65536", true, null],
    ["80a", true, null],
    ["-1", true, null],
    ["1e3", true, null],
  ])("port %j (empty is any: %s) -> %s", (text, emptyIsAny, port) => {
    expect(parsePort(text, emptyIsAny)).toBe(port);
  });

  it("the forward form defaults to 127.0.0.1 and an automatic local port, and names the wrong field", () => {
    expect(readForwardForm({ ...FORWARD_DEFAULTS, remotePort: "5432" })).toEqual({
      ok: true,
      localPort: 0,
      remoteHost: "127.0.0.1",
      remotePort: 5432,
    });
    expect(readForwardForm({ ...FORWARD_DEFAULTS, remotePort: "" })).toEqual({ ok: false, field: "remotePort" });
    expect(readForwardForm({ localPort: "x", remoteHost: "h", remotePort: "1" })).toEqual({ ok: false, field: "localPort" });
    expect(readForwardForm({ localPort: "", remoteHost: "  ", remotePort: "1" })).toEqual({ ok: false, field: "remoteHost" });
  });

  it("IPv6 destinations are shown in brackets, names and IPv4 as they are", () => {
    expect(destination(fwd(1, "::1", 443))).toBe("[::1]:443");
    expect(destination(fwd(1, "db.internal", 5432))).toBe("db.internal:5432");
    expect(destination(fwd(1, "10.0.0.5", 22))).toBe("10.0.0.5:22");
    expect(proxyAddress(proxy(1080))).toBe("socks5://127.0.0.1:1080");
  });
});

describe("session choice", () => {
  const leaf = (paneId: string, protocol: "ssh" | "local", title = paneId) => ({
    kind: "pane" as const,
    paneId,
    title,
    subtitle: "",
    protocol,
    hostId: null,
    quickConfig: null,
    tmuxAttachment: null,
  });
  const split = (a: ReturnType<typeof leaf>, b: ReturnType<typeof leaf>) => ({
    kind: "split" as const,
    splitId: "x",
    direction: "horizontal" as const,
    ratio: 0.5,
    first: a,
    second: b,
  });
  const tabs = [
    { id: "t1", title: "web", splitTree: split(leaf("a", "ssh"), leaf("b", "local")), activePaneId: "a" },
    { id: "t2", title: "db", splitTree: split(leaf("c", "ssh"), leaf("d", "ssh")), activePaneId: "d" },
  ];
  const panes = { a: { sessionId: "sa" }, b: { sessionId: "sb" }, c: { sessionId: "sc" }, d: { sessionId: null } };

  it("lists SSH panes with a live session, labelled tab · pane", () => {
    expect(toolSessions(tabs, panes).map((s) => [s.sessionId, s.label])).toEqual([
      ["sa", "web · a"],
      ["sc", "db · c"],
    ]);
  });

  it.each([
    ["sc", "t1", "sc"], // the selector wins
    [null, "t1", "sa"], // the active pane's
    [null, "t2", "sc"], // one of the active tab (its active pane has none)
    [null, null, "sa"], // the first
    ["gone", null, "sa"],
  ])("selected %s, active tab %s -> %s", (selected, activeTab, expected) => {
    const s = toolSessions(tabs, panes);
    expect(chooseSession(s, selected, tabs.find((t) => t.id === activeTab) ?? null)?.sessionId).toBe(expected);
  });

  it("a tmux tab's live session is one of the choices", () => {
    // The tmux pane is a copy of its source SSH pane with the attachment set, as the workspace opens it.
    const tmuxLeaf = { ...leaf("m", "ssh", "tmux · work"), tmuxAttachment: { sourceSessionId: "sc", tmuxId: "$0" } };
    const tmuxTab = { id: "t3", title: "tmux · work", splitTree: tmuxLeaf, activePaneId: "m" };
    const withTmux = toolSessions([...tabs, tmuxTab], { ...panes, m: { sessionId: "sm" } });
    expect(withTmux.map((s) => s.sessionId)).toEqual(["sa", "sc", "sm"]);
    // Its tab being the active one makes it the panel's session.
    expect(chooseSession(withTmux, null, tmuxTab)?.sessionId).toBe("sm");
    expect(toolSessions([tmuxTab], { m: { sessionId: "sm" } }).map((s) => s.label)).toEqual(["tmux · work"]);
  });

  it("names the tab, the pane and the host once each", () => {
    const cases: [string, string, string, string][] = [
      ["target box", "target box", "", "target box"],
      ["target box", "target box", "admin@10.0.0.5", "target box · admin@10.0.0.5"],
      ["ops (2)", "web", "root@web", "ops (2) · web · root@web"],
    ];
    for (const [tabTitle, paneTitle, subtitle, want] of cases) {
      const tab = { id: "t", title: tabTitle, splitTree: { ...leaf("p", "ssh", paneTitle), subtitle }, activePaneId: "p" };
      expect(toolSessions([tab], { p: { sessionId: "s" } })[0].label).toBe(want);
    }
  });

  it("nothing when no SSH session is live", () => {
    expect(chooseSession(toolSessions([tabs[0]], { b: { sessionId: "sb" } }), null, null)).toBeNull();
  });
});
