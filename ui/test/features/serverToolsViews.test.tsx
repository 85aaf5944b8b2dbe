// @vitest-environment happy-dom
// The session tools panel's metrics and tmux views against the bridge: what
// they call, what they show for each answer, and the tab a tmux session opens.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServerMetricsSample } from "../../src/api/records";
import SessionToolsPanel from "../../src/features/SessionToolsPanel";
import { PaneFigures } from "../../src/features/terminal/PaneFigures";
import { usePrefs } from "../../src/stores/prefs";
import { addSample, chartPoints, EMPTY_HISTORY, tmuxDisplayName } from "../../src/lib/serverTools";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useUi, type ToolsView } from "../../src/stores/ui";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;
// The page's sampler lives as long as the page: each test uses its own session.
let sessionNo = 0;
let sessionId = "";

const leaf: PaneLeaf = {
  kind: "pane", paneId: "p1", title: "web-1", subtitle: "", protocol: "ssh", hostId: "h1", quickConfig: null, tmuxAttachment: null,
};

const q = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const all = (id: string) => [...el.querySelectorAll(`[data-testid="${id}"]`)] as HTMLElement[];
const click = (id: string) => act(() => q(id)!.click());
// Fake timers carry the sampler's schedule; this lets answers and renders through.
const settle = (ms = 0) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

async function openPanel(view: ToolsView) {
  useUi.setState({ panel: "sessionTools", toolsView: view });
  await act(async () => root.render(<SessionToolsPanel />));
  await settle();
}

const sample = (total: number, idle: number): ServerMetricsSample => ({
  cpuTotalTicks: total, cpuIdleTicks: idle,
  memoryTotalBytes: 4 * 1024 ** 3, memoryUsedBytes: 1024 ** 3,
  diskTotalBytes: 1000, diskUsedBytes: 999,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  sessionId = `s-${++sessionNo}`;
  bridge = new FakeBridge().install();
  useWorkspace.setState({
    tabs: [{ id: "t1", title: "prod", kind: "ssh", hostId: "h1", quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf, activePaneId: "p1", terminalOpened: true }],
    activeTabId: "t1",
    panes: { p1: { sessionId, state: "connected" } },
  });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  vi.useRealTimers();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  useUi.setState({ panel: null, toolsView: "forwards" });
});

describe("metrics view", () => {
  it("starts, shows figures with a CPU figure from the second sample, and pausing stops the calls but keeps the figures", async () => {
    const answers = [sample(1000, 800), sample(1100, 825)];
    bridge.on("sample_server_metrics", () => answers.shift() ?? sample(1200, 900));
    await openPanel("metrics");
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(0);

    await click("metrics-start");
    await settle();
    expect(bridge.callsOf("sample_server_metrics")).toEqual([{ sessionId }]);
    expect(q("metric-cpu-value")!.textContent).toBe("Waiting for the next sample");
    expect(q("metric-memory-value")!.textContent).toBe("25%");
    expect(q("metric-memory")!.textContent).toContain("1.0 GiB of 4.0 GiB");
    expect(q("metric-disk-value")!.textContent).toBe("100%");

    await settle(1500);
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(2);
    expect(q("metric-cpu-value")!.textContent).toBe("75%");
    expect(q("metric-cpu")!.querySelector("svg")!.getAttribute("data-points")).toBe("1");
    expect(q("metric-memory")!.querySelector("svg")!.getAttribute("data-points")).toBe("2");

    await click("metrics-pause");
    await settle(30_000);
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(2);
    expect(q("metric-cpu-value")!.textContent).toBe("75%");
    expect(el.textContent).toContain("Sampling is paused for this panel.");
  });

  it.each([
    ["a non-Linux host", "Metrics require a remote Linux host (uname: Darwin)", "Metrics are available for Linux hosts"],
    ["another failure", "The selected SSH session has closed", "The selected SSH session has closed"],
  ])("shows %s, samples no more, and Retry samples again", async (_name, error, shown) => {
    let fail = true;
    bridge.on("sample_server_metrics", () => {
      if (fail) throw error;
      return sample(10, 5);
    });
    await openPanel("metrics");
    await click("metrics-start");
    await settle();
    expect(el.textContent).toContain(shown);
    await settle(60_000);
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(1);

    fail = false;
    await click("metrics-retry");
    await settle();
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(2);
    expect(q("metric-memory-value")!.textContent).toBe("25%");
    expect(q("metrics-retry")).toBeNull();
  });
});

describe("tmux view", () => {
  const long = "x".repeat(300);
  it.each([
    {
      name: "no sessions: the example command",
      answer: () => [],
      shows: ["tmux new -s work"],
      hides: ["Could not list"],
    },
    {
      name: "sessions in the server's order, names cleaned",
      answer: () => [{ id: "$3", name: "work" }, { id: "$1", name: "a\u001bb\tc " }, { id: "$7", name: " \u0007 " }],
      shows: ["work", "a b c", "$7"],
      hides: ["tmux new -s work"],
    },
    {
      name: "tmux missing: the advice",
      answer: () => {
        throw "TMUX_UNAVAILABLE: tmux exited with status 127";
      },
      shows: ["tmux is unavailable on this server. Ask your server administrator whether it is installed and on the SSH PATH."],
      hides: ["status 127", "Could not list"],
    },
    {
      name: "another failure: 250 characters of it",
      answer: () => {
        throw `E${long}`;
      },
      shows: ["Could not list remote tmux sessions.", `E${"x".repeat(249)}`],
      hides: [`E${"x".repeat(250)}`],
    },
  ])("$name", async ({ answer, shows, hides }) => {
    bridge.on("list_tmux_sessions", answer);
    await openPanel("tmux");
    expect(bridge.callsOf("list_tmux_sessions")).toEqual([{ sessionId }]);
    for (const text of shows) expect(el.textContent).toContain(text);
    for (const text of hides) expect(el.textContent).not.toContain(text);
  });

  it("lists in order and Refresh lists again", async () => {
    let answer = [{ id: "$0", name: "b" }, { id: "$1", name: "a" }];
    bridge.on("list_tmux_sessions", () => answer);
    await openPanel("tmux");
    expect(all("tmux-session").map((x) => x.textContent)).toEqual(["bOpen in new tab", "aOpen in new tab"]);
    answer = [];
    await click("tmux-refresh");
    await settle();
    expect(bridge.callsOf("list_tmux_sessions")).toHaveLength(2);
    expect(q("tmux-empty")).not.toBeNull();
  });

  it("opens a session as a tmux tab attached through the source session", async () => {
    bridge.on("list_tmux_sessions", () => [{ id: "$4", name: "deploy\nlogs" }]);
    await openPanel("tmux");
    await click("tmux-open");
    const tabs = useWorkspace.getState().tabs;
    expect(tabs).toHaveLength(2);
    const tab = tabs[1];
    expect(tab.title).toBe("tmux · deploy logs");
    expect(tab.splitTree).toMatchObject({ kind: "pane", protocol: "ssh", hostId: "h1", tmuxAttachment: { sourceSessionId: sessionId, tmuxId: "$4" } });
    expect((tab.splitTree as PaneLeaf).paneId).not.toBe("p1");
  });

  it("a source session that ends takes its tmux list away", async () => {
    bridge.on("list_tmux_sessions", () => [{ id: "$4", name: "deploy" }]);
    await openPanel("tmux");
    // The pane lost its session after the listing.
    await act(async () => useWorkspace.setState({ panes: { p1: { sessionId: null, state: "closed" } } }));
    // With no live session left the panel has nothing to offer.
    expect(el.textContent).toContain("Open and connect an SSH terminal to use these tools.");
    expect(useWorkspace.getState().tabs).toHaveLength(1);
  });
});

describe("panel views", () => {
  it.each([
    ["metrics", "metrics-start"],
    ["tmux", "tmux-refresh"],
  ] as const)("the title bar opens the panel on %s", async (view, control) => {
    bridge.on("list_tmux_sessions", () => []).on("list_local_forwards", () => []).on("list_socks5_proxies", () => []);
    useUi.getState().openSessionTools(view);
    expect(useUi.getState().panel).toBe("sessionTools");
    await openPanel(useUi.getState().toolsView);
    expect(q(control)).not.toBeNull();
    expect(q(`tools-view-${view}`)!.getAttribute("aria-selected")).toBe("true");
    await click("tools-view-forwards");
    expect(q(control)).toBeNull();
    expect(el.textContent).toContain("Local forwards");
  });
});

describe("pane header figures", () => {
  it.each([
    { setting: true, shown: true, calls: 1, figures: "CPU –MEM 25%DISK 100%" },
    { setting: false, shown: true, calls: 0, figures: null },
    { setting: true, shown: false, calls: 0, figures: null },
  ])("setting $setting, pane shown $shown", async ({ setting, shown, calls, figures }) => {
    const before = usePrefs.getState().prefs.showServerMetrics;
    usePrefs.getState().setPrefs({ showServerMetrics: setting });
    try {
      bridge.on("sample_server_metrics", () => sample(10, 5));
      await act(async () => root.render(<PaneFigures sessionId={sessionId} shown={shown} />));
      await settle();
      expect(bridge.callsOf("sample_server_metrics")).toHaveLength(calls);
      expect(q("pane-figures")?.textContent ?? null).toBe(figures);
    } finally {
      usePrefs.getState().setPrefs({ showServerMetrics: before });
    }
  });

  it("two panes of one session share one call, and the figures go when the setting is turned off", async () => {
    bridge.on("sample_server_metrics", () => sample(10, 5));
    await act(async () => root.render(<><PaneFigures sessionId={sessionId} shown /><PaneFigures sessionId={sessionId} shown /></>));
    await settle();
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(1);
    expect(all("pane-figures")).toHaveLength(2);
    await act(async () => usePrefs.getState().setPrefs({ showServerMetrics: false }));
    expect(all("pane-figures")).toHaveLength(0);
    await settle(60_000);
    expect(bridge.callsOf("sample_server_metrics")).toHaveLength(1);
    await act(async () => usePrefs.getState().setPrefs({ showServerMetrics: true }));
  });
});

describe("chart data", () => {
  it("keeps 20 values per figure and skips an unknown CPU figure", () => {
    let h = EMPTY_HISTORY;
    for (let i = 0; i < 25; i++)
      h = addSample(h, { cpuPercent: i % 5 === 0 ? null : i, memoryPercent: i, diskPercent: 100 - i, memoryUsedBytes: 0, memoryTotalBytes: 0, diskUsedBytes: 0, diskTotalBytes: 0 });
    expect(h.memory).toEqual(Array.from({ length: 20 }, (_, i) => i + 5));
    expect(h.disk[19]).toBe(76);
    expect(h.cpu).toHaveLength(20);
    expect(h.cpu).not.toContain(20);
  });

  it.each([
    [[], ""],
    [[50], "0,15"],
    [[0, 100], "0,30 160,0"],
    [[-5, 150, 25], "0,30 80,0 160,22.5"],
  ])("draws %j as %s", (values, points) => {
    expect(chartPoints(values, 160, 30)).toBe(points);
  });

  it.each([
    ["work", "$0", "work"],
    ["  \u0000\u001f ", "$9", "$9"],
    ["a\u007fb", "$1", "a b"],
    // C1 controls too: U+009B starts a terminal sequence just as ESC [ does.
    ["a\u0085b\u009b31m", "$3", "a b 31m"],
    ["\u0080\u009f", "$4", "$4"],
    ["a\u00a0b", "$5", "a\u00a0b"],
    ["é".repeat(130), "$2", "é".repeat(120)],
  ])("names %j (id %s) as %j", (name, id, shown) => {
    expect(tmuxDisplayName(name, id)).toBe(shown);
  });
});

describe("forward and proxy forms", () => {
  // A placeholder is cut in a narrow field and gone once the field is typed in: a label stays whole.
  it.each([
    ["en", ["Local port", "Destination host", "Destination port", "Local port"]],
    ["zh", ["本地端口", "目标主机", "目标端口", "本地端口"]],
  ] as const)("names every field by a visible label (%s)", async (locale, names) => {
    usePrefs.getState().setLocale(locale);
    try {
      bridge.on("list_local_forwards", () => []).on("list_socks5_proxies", () => []);
      await openPanel("forwards");
      const fields = ["tools-localPort", "tools-remoteHost", "tools-remotePort", "tools-proxyPort"].map((id) => q(id) as HTMLInputElement);
      expect(fields.map((f) => el.querySelector(`label[for="${f.id}"]`)?.textContent ?? null)).toEqual(names);
      // The placeholders left say what an empty field means, not what the field is.
      expect(fields.map((f) => f.placeholder || null)).toEqual([locale === "en" ? "Automatic" : "自动", null, null, locale === "en" ? "Automatic" : "自动"]);
    } finally {
      usePrefs.getState().setLocale("en");
    }
  });

  function type(id: string, value: string) {
    const input = q(id) as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  const button = (text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const refusal = (id: string) => {
    const input = q(id)!;
    if (input.getAttribute("aria-invalid") !== "true") return null;
    const message = document.getElementById(input.getAttribute("aria-describedby")!)!;
    expect(input.parentElement!.contains(message)).toBe(true);
    return message.textContent;
  };

  it.each([
    ["tools-remotePort", { "tools-remotePort": "70000" }, "Start forward", "Use a port between 1 and 65535"],
    ["tools-localPort", { "tools-localPort": "x", "tools-remotePort": "80" }, "Start forward", "Use a port between 0 and 65535, or leave it empty"],
    ["tools-remoteHost", { "tools-remoteHost": " ", "tools-remotePort": "80" }, "Start forward", "Use a destination hostname or IP address"],
    ["tools-proxyPort", { "tools-proxyPort": "65536" }, "Start proxy", "Use a port between 0 and 65535, or leave it empty"],
  ])("marks %s and puts its message under it", async (field, values, start, text) => {
    bridge.on("list_local_forwards", () => []).on("list_socks5_proxies", () => []);
    await openPanel("forwards");
    for (const [id, value] of Object.entries(values)) type(id, value);
    act(() => button(start).click());
    const fields = ["tools-localPort", "tools-remoteHost", "tools-remotePort", "tools-proxyPort"];
    expect(fields.map((id) => [id, refusal(id)])).toEqual(fields.map((id) => [id, id === field ? text : null]));
    expect(bridge.callsOf("start_local_forward")).toEqual([]);
    type(field, "8080");
    expect(refusal(field)).toBeNull();
  });
});
