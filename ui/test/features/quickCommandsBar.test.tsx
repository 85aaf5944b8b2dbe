// @vitest-environment happy-dom
// The quick commands bar as a user drives it: a click runs in the active pane,
// a destructive command waits for the review and its tick box, a target that
// changed meanwhile gets nothing, synchronized input reaches every target
// session at once, and saving follows the text rules and the storage.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import QuickCommandsBar from "../../src/features/QuickCommandsBar";
import { KEYS } from "../../src/lib/storage";
import type { PaneLeaf, PaneNode } from "../../src/lib/paneTree";
import { usePrefs } from "../../src/stores/prefs";
import { terminalRegistry, useWorkspace, type TerminalHandle } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf = (id: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: id, quickConfig: null, tmuxAttachment: null,
});
const split = (a: string, b: string): PaneNode => ({ kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: leaf(a), second: leaf(b) });

type Insert = Parameters<TerminalHandle["insertCommand"]>[0] & { paneId: string };
let inserts: Insert[];
let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

function handle(paneId: string): TerminalHandle {
  return {
    logicalLines: () => [],
    scrollToRow: () => {},
    recentOutput: () => "",
    insertCommand: (p) => {
      inserts.push({ ...p, paneId });
      return true;
    },
  };
}

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const q = (sel: string) => el.querySelector(sel) as HTMLElement | null;
const dialog = () => document.querySelector('[role="dialog"]') as HTMLElement | null;
const buttonIn = (root: ParentNode, text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const click = (b: Element | null | undefined) => act(() => (b as HTMLElement).click());
const chip = (name: string) => q(`[data-quick-command="${name}"]`);
const status = () => q('[role="status"]')?.textContent ?? null;
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const SAVED = [
  { id: "1", name: "List", command: "ls -la" },
  { id: "2", name: "Clean", command: "rm -rf build" },
];

async function mount(saved: unknown = SAVED) {
  localStorage.setItem(KEYS.quickCommands, JSON.stringify(saved));
  root = createRoot(el);
  await act(async () => root.render(<QuickCommandsBar />));
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  inserts = [];
  localStorage.clear();
  usePrefs.getState().setLocale("en");
  useWorkspace.setState({
    tabs: [
      { id: "t1", title: "web", kind: "ssh", hostId: "h", quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: split("a", "b"), activePaneId: "a", terminalOpened: true },
      { id: "t2", title: "db", kind: "ssh", hostId: "h2", quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf("c"), activePaneId: "c", terminalOpened: true },
    ],
    activeTabId: "t1",
    panes: { a: { sessionId: "s-a", state: "connected" }, b: { sessionId: "s-b", state: "connected" }, c: { sessionId: "s-c", state: "connected" } },
    broadcastEnabled: false,
    broadcastScope: "current-tab",
    broadcastSelectedPaneIds: [],
    composeBarOpen: false,
  });
  for (const id of ["a", "b", "c"]) terminalRegistry.set(id, handle(id));
  el = document.createElement("div");
  document.body.appendChild(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  for (const id of ["a", "b", "c"]) terminalRegistry.delete(id);
  vi.unstubAllGlobals();
});

// Rendering the bar takes seconds of a loaded machine; no speed is measured here.
const SLOW_DOM = { timeout: 60_000 };

describe("choosing a command", SLOW_DOM, () => {
  it("runs a harmless one in the active pane at once", async () => {
    await mount();
    click(chip("List"));
    await settle();
    expect(dialog()).toBeNull();
    expect(inserts).toEqual([{ paneId: "a", text: "ls -la", run: true, sessionId: "s-a", pauseSync: false }]);
  });

  it("holds a destructive one for review until the tick box is ticked", async () => {
    await mount();
    click(chip("Clean"));
    const review = dialog()!;
    expect(review.textContent).toContain("rm -rf build");
    expect(review.querySelector("[data-review-target]")!.textContent).toBe("web · a");
    expect(review.textContent).toContain("Confirm the pane is at an empty shell prompt before inserting or running.");
    const run = buttonIn(review, "Run in this pane")!;
    expect(run.disabled).toBe(true);
    expect(inserts).toEqual([]);
    click(review.querySelector('input[type="checkbox"]'));
    expect(review.textContent).toContain("I checked the target path and my server’s removal procedure.");
    expect(run.disabled).toBe(false);
    click(run);
    await settle();
    expect(dialog()).toBeNull();
    expect(inserts).toEqual([{ paneId: "a", text: "rm -rf build", run: true, sessionId: "s-a", pauseSync: false }]);
  });

  it.each([
    ["without synchronized input", false, "Insert at prompt"],
    ["with synchronized input, pausing it", true, "Pause sync and insert"],
  ])("the review inserts without running %s", async (_, sync, label) => {
    useWorkspace.setState({ broadcastEnabled: sync });
    await mount();
    click(chip("Clean"));
    click(buttonIn(dialog()!, label));
    await settle();
    expect(inserts).toEqual([{ paneId: "a", text: "rm -rf build", run: false, sessionId: "s-a", pauseSync: sync }]);
    expect(bridge.callsOf("broadcast_write_sessions")).toEqual([]);
  });

  it.each([
    ["another pane became active", () => useWorkspace.getState().setActivePane("t1", "b")],
    ["the pane reconnected with a new session", () => useWorkspace.getState().setPaneRuntime("a", { sessionId: "s-new", state: "connected" })],
    ["another tab became active", () => useWorkspace.getState().setActiveTab("t2")],
    ["the tab was closed", () => useWorkspace.setState({ tabs: useWorkspace.getState().tabs.filter((t) => t.id !== "t1"), activeTabId: "t2" })],
    ["the tab shows only its files", () => useWorkspace.getState().setViewMode("t1", "files")],
  ])("sends nothing when %s during the review", async (_, change) => {
    await mount();
    click(chip("Clean"));
    click(dialog()!.querySelector('input[type="checkbox"]'));
    act(change);
    click(buttonIn(dialog()!, "Run in this pane"));
    await settle();
    expect(inserts).toEqual([]);
    expect(bridge.callsOf("broadcast_write_sessions")).toEqual([]);
    expect(status()).toBe("The target pane or session changed. Select the command again.");
  });

  it.each([
    ["every target answers", "current-tab", [] as string[], 2, ["s-a", "s-b"], "Sent to 2 terminal sessions."],
    ["one of two answers", "current-tab", [], 1, ["s-a", "s-b"], "Sent to 1 of 2 terminal sessions."],
    ["all tabs", "all-tabs", [], 3, ["s-a", "s-b", "s-c"], "Sent to 3 terminal sessions."],
    ["one selected pane", "custom", ["a"], 1, ["s-a"], "Sent to the selected pane."],
  ])("with synchronized input on, runs in all target sessions at once: %s", async (_, scope, selected, answer, ids, text) => {
    useWorkspace.setState({ broadcastEnabled: true, broadcastScope: scope as "custom", broadcastSelectedPaneIds: selected });
    bridge.on("broadcast_write_sessions", () => answer);
    await mount();
    click(chip("List"));
    await settle();
    const calls = bridge.callsOf("broadcast_write_sessions");
    expect(calls.map((c) => c.sessionIds)).toEqual([ids]);
    expect(new TextDecoder().decode(Uint8Array.from(calls[0].data as number[]))).toBe("ls -la\r");
    expect(inserts).toEqual([]);
    expect(status()).toBe(text);
  });

  it("reports a failed broadcast with the back end's text", async () => {
    useWorkspace.setState({ broadcastEnabled: true });
    bridge.on("broadcast_write_sessions", () => Promise.reject("Session not found"));
    await mount();
    click(chip("List"));
    await settle();
    expect(status()).toBe("Could not send terminal input (Session not found).");
  });
});

describe("saving commands", SLOW_DOM, () => {
  const form = () => q('[role="group"]')!;
  const fill = (name: string, command: string) => {
    type(form().querySelector('input[aria-label="Name"]') as HTMLInputElement, name);
    type(form().querySelector('input[aria-label="Command"]') as HTMLInputElement, command);
    click(buttonIn(form(), "Save"));
  };
  const stored = () => JSON.parse(localStorage.getItem(KEYS.quickCommands) ?? "[]") as { name: string; command: string }[];

  const badName = "Enter a name of up to 40 characters without control characters.";
  const badCommand = "Enter one line of command text, up to 2,048 characters, without control characters.";
  it.each([
    ["a blank name", " ", "ls", "Name", badName],
    ["a tab", "Tab", "ls\tpwd", "Command", badCommand],
    ["an escape", "Esc", "printf \u001b[2J", "Command", badCommand],
    ["a line separator", "Sep", "ls\u2028pwd", "Command", badCommand],
    ["a bidirectional override", "Bidi", "ls \u202e", "Command", badCommand],
    ["a name over 40 characters", "n".repeat(41), "ls", "Name", badName],
    ["a command over 2,048 characters", "Long", "x".repeat(2049), "Command", badCommand],
  ])("refuses %s beside its field and keeps the list", async (_, name, command, field, text) => {
    await mount();
    click(q('button[aria-label="Add command"]'));
    fill(name, command);
    const alerts = [...form().querySelectorAll('[role="alert"]')];
    expect(alerts.map((a) => a.textContent)).toEqual([text]);
    const input = form().querySelector(`input[aria-label="${field}"]`)!;
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(input.closest("label")!.contains(alerts[0])).toBe(true);
    expect(stored()).toEqual(SAVED);
  });

  it("adds, edits and removes, each stored at once", async () => {
    await mount();
    click(q('button[aria-label="Add command"]'));
    fill("  Disk  ", "df -h");
    expect(form()).toBeNull();
    expect(stored().map((c) => [c.name, c.command])).toEqual([["List", "ls -la"], ["Clean", "rm -rf build"], ["Disk", "df -h"]]);
    click(q('button[aria-label="Edit command: List"]'));
    fill("List all", "ls -lah");
    expect(stored()[0]).toEqual({ id: "1", name: "List all", command: "ls -lah" });
    click(q('button[aria-label="Remove command: Clean"]'));
    expect(stored().map((c) => c.name)).toEqual(["List all", "Disk"]);
    expect(chip("Clean")).toBeNull();
  });

  it("stops at 60 commands but still edits them", async () => {
    await mount(Array.from({ length: 60 }, (_, i) => ({ id: `q${i}`, name: `c${i}`, command: "ls" })));
    click(q('button[aria-label="Add command"]'));
    expect(form()).toBeNull();
    expect(status()).toBe("Up to 60 commands can be saved.");
    click(q('button[aria-label="Edit command: c59"]'));
    fill("last", "pwd");
    expect(stored()[59]).toEqual({ id: "q59", name: "last", command: "pwd" });
  });

  it("keeps the list as it was when storage refuses", async () => {
    await mount();
    const real = localStorage;
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => real.getItem(k),
      setItem: () => {
        throw new DOMException("full", "QuotaExceededError");
      },
    });
    click(q('button[aria-label="Add command"]'));
    fill("Disk", "df -h");
    expect(form().querySelector('[role="alert"]')!.textContent).toBe("Could not save commands on this device.");
    expect(chip("Disk")).toBeNull();
    click(buttonIn(form(), "Cancel"));
    click(q('button[aria-label="Remove command: List"]'));
    expect(chip("List")).not.toBeNull();
    expect(status()).toBe("Could not save commands on this device.");
    vi.unstubAllGlobals();
    expect(stored()).toEqual(SAVED);
  });
});
