// @vitest-environment happy-dom
// Each pane reads its own slice of the stores: a divider drag, another pane's
// output or another pane's state change re-renders no other pane; a flood
// larger than one write to xterm reaches its terminal whole and in order.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setRatio, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { REPORT_FROM } from "../../src/lib/outputFlow";
import { terminalRegistry, useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

// Counts real renders of each pane: the pane calls its session hook once per render.
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock("../../src/features/terminal/usePaneSession", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../src/features/terminal/usePaneSession")>();
  return {
    ...real,
    usePaneSession: (p: Parameters<typeof real.usePaneSession>[0]) => {
      renders.set(p.leaf.paneId, (renders.get(p.leaf.paneId) ?? 0) + 1);
      return real.usePaneSession(p);
    },
  };
});

const { Workspace } = await import("../../src/app/Workspace");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf = (id: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: `host-${id}`, quickConfig: null, tmuxAttachment: null,
});
const tree: PaneNode = {
  kind: "split", splitId: "outer", direction: "horizontal", ratio: 0.5, first: leaf("a"),
  second: { kind: "split", splitId: "inner", direction: "vertical", ratio: 0.5, first: leaf("b"), second: leaf("c") },
};

let bridge: FakeBridge;
let root: Root;
const channels = new Map<string, unknown>();

async function settle() {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 20));
  });
}

function counts() {
  return Object.fromEntries(["a", "b", "c"].map((id) => [id, renders.get(id) ?? 0]));
}

// The terminal view's first load compiles xterm, which takes seconds on a
// busy machine; it happens once here, not inside a counted test's hook.
beforeAll(async () => {
  await import("../../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  renders.clear();
  bridge = new FakeBridge().install();
  bridge.on("connect_ssh", (args) => {
    const id = String(args.hostId).replace("host-", "");
    channels.set(id, args.onEvent);
    return `session-${id}`;
  });
  useWorkspace.setState({
    tabs: [{ id: "tab", title: "three", kind: "ssh", hostId: null, quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: tree, activePaneId: "a", terminalOpened: true }],
    activeTabId: "tab",
    panes: {},
  });
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<Workspace />));
  await act(async () => {
    await import("../../src/features/TerminalView");
  });
  await settle();
});

afterEach(async () => {
  await act(async () => root.unmount());
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("pane re-renders", () => {
  it("all three panes are connected before the counting starts", () => {
    expect(Object.values(useWorkspace.getState().panes).map((r) => r.sessionId).sort()).toEqual(["session-a", "session-b", "session-c"]);
    expect(Object.values(counts()).every((n) => n > 0)).toBe(true);
  });

  it("a divider drag re-renders no pane", async () => {
    const before = counts();
    for (const r of [0.3, 0.4, 0.6, 0.7]) {
      await act(async () => useWorkspace.getState().updateTree("tab", (t) => setRatio(t, "outer", r)));
      await act(async () => useWorkspace.getState().updateTree("tab", (t) => setRatio(t, "inner", r)));
    }
    expect(counts()).toEqual(before);
  });

  it("one pane's output re-renders nothing, and reaches only that pane's terminal", async () => {
    const before = counts();
    for (let i = 0; i < 5; i++) {
      await act(async () => bridge.send(channels.get("a"), { type: "data", bytes: [...new TextEncoder().encode(`line-${i}\r\n`)] }));
    }
    await vi.waitFor(() => expect(terminalRegistry.get("a")!.logicalLines(50).map((l) => l.text)).toContain("line-4"));
    expect(terminalRegistry.get("b")!.logicalLines(50).map((l) => l.text)).not.toContain("line-4");
    expect(counts()).toEqual(before);
  });

  it("one pane's state change re-renders that pane alone", async () => {
    const before = counts();
    await act(async () => bridge.send(channels.get("b"), { type: "status", state: "closed", message: "bye", retryable: false }));
    await settle();
    expect(useWorkspace.getState().panes.b).toEqual({ sessionId: null, state: "closed" });
    const after = counts();
    expect(after.b).toBeGreaterThan(before.b);
    expect({ a: after.a, c: after.c }).toEqual({ a: before.a, c: before.c });
  });
});

describe("a flood", () => {
  it("output larger than one write to xterm arrives whole and in order, and its backlog drains to nothing", async () => {
    // Far more than the page may hold undrawn, so the session is told to hold back and then to go on.
    const lines = Array.from({ length: 320_000 }, (_, i) => `flood-${String(i).padStart(6, "0")}\r\n`);
    const bytes = new TextEncoder().encode(lines.join(""));
    expect(bytes.length).toBeGreaterThan(4 * REPORT_FROM);
    await act(async () => bridge.send(channels.get("a"), { type: "data", bytes }));
    await vi.waitFor(() => expect(terminalRegistry.get("a")!.logicalLines(3).map((l) => l.text)).toContain("flood-319999"), {
      timeout: 60_000,
    });
    const tail = terminalRegistry.get("a")!.logicalLines(400).map((l) => l.text).filter((t) => t.startsWith("flood-"));
    expect(tail).toEqual(Array.from({ length: tail.length }, (_, i) => `flood-${String(320_000 - tail.length + i).padStart(6, "0")}`));
    expect(tail.length).toBeGreaterThan(300);
    const reports = bridge.callsOf("plugin:page|backlog").map((a) => Number(a.bytes));
    expect(reports[0]).toBeGreaterThan(4 * REPORT_FROM);
    await vi.waitFor(() => expect(bridge.callsOf("plugin:page|backlog").map((a) => Number(a.bytes)).at(-1)).toBe(0));
  }, 120_000);
});
