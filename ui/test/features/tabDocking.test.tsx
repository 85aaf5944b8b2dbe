// @vitest-environment happy-dom
// A docked tab's panes move with their live sessions: nothing reconnects or
// closes, the terminal keeps its scrollback, output still reaches it and its
// keys still reach its session; closing the receiving tab then ends them all.
// A docking key that docks nothing says why and never reaches the terminal.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { Workspace } from "../../src/app/Workspace";
import { TabDockLayer } from "../../src/components/TabDocking";
import { terminalRegistry, useWorkspace, type Tab } from "../../src/stores/workspace";
import { useTabDrag } from "../../src/stores/tabDrag";
import { useUi } from "../../src/stores/ui";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf = (id: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: `host-${id}`, quickConfig: null, tmuxAttachment: null,
});
const tab = (id: string, paneId: string): Tab => ({
  id, title: id, kind: "ssh", hostId: `host-${paneId}`, quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal",
  splitTree: leaf(paneId), activePaneId: paneId, terminalOpened: true,
});

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;
const channels = new Map<string, unknown>();

const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 20));
});
const lines = (paneId: string) => terminalRegistry.get(paneId)!.logicalLines(50).map((l) => l.text);
const output = (paneId: string, text: string) =>
  act(async () => bridge.send(channels.get(paneId), { type: "data", bytes: [...new TextEncoder().encode(`${text}\r\n`)] }));
const key = (init: KeyboardEventInit) => act(() => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

beforeAll(async () => {
  await import("../../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  bridge = new FakeBridge().install();
  bridge.on("connect_ssh", (args) => {
    const id = String(args.hostId).replace("host-", "");
    channels.set(id, args.onEvent);
    return `session-${id}`;
  });
  useTabDrag.setState({ drag: null, notice: null });
  useWorkspace.setState({ tabs: [tab("a", "a1"), tab("b", "b1")], activeTabId: "b", panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<><Workspace /><TabDockLayer /></>));
  await act(async () => {
    await import("../../src/features/TerminalView");
  });
  await settle();
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("a docked tab's panes", () => {
  it("keep their sessions, scrollback, output and keys, and end with the receiving tab", async () => {
    expect(bridge.callsOf("connect_ssh")).toHaveLength(2);
    await output("b1", "before-dock");
    await vi.waitFor(() => expect(lines("b1")).toContain("before-dock"));
    const terminal = terminalRegistry.get("b1");

    // Alt+Shift+Left on the shown tab "b": its pane goes left of tab "a"'s.
    key({ key: "ArrowLeft", altKey: true, shiftKey: true });
    await settle();
    const a = useWorkspace.getState().tabs.find((t) => t.id === "a")!;
    expect(a.splitTree).toMatchObject({ kind: "split", direction: "horizontal", first: { paneId: "b1" }, second: { paneId: "a1" } });
    expect(useWorkspace.getState().activeTabId).toBe("a");

    expect(bridge.callsOf("connect_ssh")).toHaveLength(2);
    expect(bridge.callsOf("close_session")).toEqual([]);
    expect(bridge.callsOf("cancel_ssh_attempt")).toEqual([]);
    expect(useWorkspace.getState().panes.b1).toEqual({ sessionId: "session-b1", state: "connected" });
    // The same terminal, now drawn inside the receiving tab.
    expect(terminalRegistry.get("b1")).toBe(terminal);
    expect(lines("b1")).toContain("before-dock");
    expect(el.querySelectorAll(".xterm")).toHaveLength(2);

    await output("b1", "after-dock");
    await vi.waitFor(() => expect(lines("b1")).toContain("after-dock"));
    // Text handed to the active pane of the shown tab reaches its session: the pane knows its new tab.
    const sent = terminalRegistry.get("b1")!.insertCommand({ text: "uptime", run: true, sessionId: "session-b1", pauseSync: false });
    expect(sent).toBe(true);
    await vi.waitFor(() => expect(bridge.callsOf("write_session").map((c) => c.sessionId)).toEqual(["session-b1"]));

    await act(async () => useWorkspace.getState().closeTab("a"));
    await settle();
    // (The tab's close and each pane's unmount both close a session; the second finds it gone.)
    expect([...new Set(bridge.callsOf("close_session").map((c) => c.sessionId))].sort()).toEqual(["session-a1", "session-b1"]);
    expect(useWorkspace.getState().tabs).toEqual([]);
  });

  it("a pane closed after docking ends its session as before", async () => {
    await act(async () => {
      useWorkspace.getState().dockTab("b", { tabId: "a", paneId: "a1", side: "bottom" });
    });
    await settle();
    await act(async () => useWorkspace.getState().closePane("a", "b1"));
    await settle();
    expect(bridge.callsOf("close_session").map((c) => c.sessionId)).toEqual(["session-b1"]);
    expect(bridge.callsOf("connect_ssh")).toHaveLength(2);
  });
});

describe("a docking key that docks nothing", () => {
  const typed = () => bridge.callsOf("write_session").map((c) => String.fromCharCode(...(c.data as number[])));
  // Tab "b" is shown; its terminal is the last one drawn.
  const terminalInput = () => [...el.querySelectorAll<HTMLTextAreaElement>(".xterm-helper-textarea")].at(-1)!;
  const press = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    act(() => {
      terminalInput().focus();
      terminalInput().dispatchEvent(e);
    });
    return e;
  };

  it("as the only tab in the strip, says why, and the terminal never sees the key", async () => {
    await act(async () => useWorkspace.getState().closeTab("a"));
    await settle();
    // The terminal takes the arrow keys it is given.
    press({ key: "ArrowUp", code: "ArrowUp", keyCode: 38 });
    await vi.waitFor(() => expect(typed()).toEqual(["\x1b[A"]));

    press({ key: "ArrowLeft", code: "ArrowLeft", keyCode: 37, altKey: true, shiftKey: true });
    await settle();
    expect(typed()).toEqual(["\x1b[A"]);
    expect(el.ownerDocument.querySelector("[data-testid='dock-notice']")?.textContent).toBe("There is no other tab of connected SSH terminals to dock into.");
    expect(useWorkspace.getState().tabs.map((x) => [x.id, x.ownerTabId])).toEqual([["b", undefined]]);
  });

  // The AI panel and the terminal log panel sit beside or over the terminals, which keep their focus.
  it.each(["ai", "dialog"] as const)("with a panel of kind %s open, never reaches the focused terminal and docks nothing", async (kind) => {
    act(() => useUi.getState().showDialog({ id: "panel", kind }));
    try {
      const e = press({ key: "ArrowLeft", code: "ArrowLeft", keyCode: 37, altKey: true, shiftKey: true });
      await settle();
      expect(e.defaultPrevented).toBe(true);
      expect(typed()).toEqual([]);
      expect(useWorkspace.getState().tabs.map((x) => [x.id, x.ownerTabId])).toEqual([["a", undefined], ["b", undefined]]);
      // Focus inside the panel: the key is the panel's own.
      const field = el.ownerDocument.body.appendChild(document.createElement("input"));
      const inPanel = new KeyboardEvent("keydown", { key: "ArrowLeft", altKey: true, shiftKey: true, bubbles: true, cancelable: true });
      act(() => field.dispatchEvent(inPanel));
      field.remove();
      expect(inPanel.defaultPrevented).toBe(false);
    } finally {
      act(() => useUi.getState().hideDialog("panel"));
    }
  });
});

describe("a pane's state dot", () => {
  it("turns green only once the session's id is known, when the pane takes keys and docks", async () => {
    let answer: (id: string) => void = () => {};
    bridge.on("connect_ssh", (args) => {
      channels.set("c1", args.onEvent);
      return new Promise<string>((r) => (answer = r));
    });
    await act(async () => useWorkspace.setState({ tabs: [tab("c", "c1")], activeTabId: "c", panes: {} }));
    await settle();
    const dot = () => el.querySelector("span.rounded-full.h-1\\.5")!.className;
    await act(async () => bridge.send(channels.get("c1"), { state: "connected", message: "Connected" }));
    await settle();
    expect(dot()).toContain("bg-amber-400");
    await act(async () => answer("session-c1"));
    await settle();
    expect(dot()).toContain("bg-emerald-400");
  });
});
