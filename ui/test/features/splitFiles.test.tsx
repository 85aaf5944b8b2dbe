// @vitest-environment happy-dom
// The split view's file panel: its share of the width (0.56 at first, kept
// within 0.28–0.75, moved by its divider's arrow keys), and the host selector
// that shows a files view docked into the tab, which rides on its own pane
// (docked views listed in the order of their panes, those of one host numbered).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { Workspace } from "../../src/app/Workspace";
import { useFileConns } from "../../src/stores/fileConnections";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf = (id: string, hostId: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId, quickConfig: null, tmuxAttachment: null,
});
const owner: Tab = {
  id: "a", title: "alpha", kind: "ssh", hostId: "host-a", quickConfig: null, colorTag: "#38bdf8", viewMode: "split",
  splitTree: { kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: leaf("a1", "host-a"), second: leaf("b1", "host-b") },
  activePaneId: "a1", terminalOpened: true,
};
const docked: Tab = {
  id: "b", title: "bravo", kind: "ssh", hostId: "host-b", quickConfig: null, colorTag: "#34d399", viewMode: "files",
  activePaneId: null, terminalOpened: true, ownerTabId: "a", fileSshPaneId: "b1",
};

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const divider = () => el.querySelector<HTMLElement>("[data-testid='file-panel-divider']")!;
const press = (key: string) => act(() => divider().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
const shown = () => [...el.querySelectorAll<HTMLElement>("[data-testid='file-panel'] > div")]
  .filter((d) => d.querySelector("[data-testid='files-view']") && d.style.display !== "none")
  .map((d) => d.querySelector("[data-testid='remote-side-title']")?.nextElementSibling?.textContent ?? d.textContent);

beforeAll(async () => {
  await import("../../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  bridge = new FakeBridge().install()
    .on("connect_ssh", (args) => `session-${String(args.hostId).slice(5)}`)
    .on("connect_remote_files", (args) => ({ connId: `conn-${args.hostId}`, initialDir: "/" }))
    .on("list_remote_dir", () => [])
    .on("list_local_dir", () => [])
    .on("list_local_drives", () => [])
    .on("get_local_home_dir", () => "/home/u");
  useFileConns.setState({ conns: {} });
  useWorkspace.setState({ tabs: [owner, docked], activeTabId: "a", panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<Workspace />));
  await settle();
});

afterEach(async () => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("the split view's file panel", () => {
  it("takes 0.56 of the width at first; arrow keys on its divider move it by 0.05 within 0.28–0.75", async () => {
    const panel = () => el.querySelector<HTMLElement>("[data-testid='file-panel']")!.style.flexGrow;
    expect([divider().getAttribute("aria-valuenow"), panel()]).toEqual(["56", "0.56"]);
    await press("ArrowLeft");
    expect([divider().getAttribute("aria-valuenow"), panel()]).toEqual(["61", "0.61"]);
    for (let i = 0; i < 5; i++) await press("ArrowLeft");
    expect(divider().getAttribute("aria-valuenow")).toBe("75");
    for (let i = 0; i < 12; i++) await press("ArrowRight");
    expect(divider().getAttribute("aria-valuenow")).toBe("28");
    await press("ArrowUp");
    expect(divider().getAttribute("aria-valuenow")).toBe("28");
  });

  it("follows its divider when dragged, and goes back to where it was on Escape", async () => {
    // The row is 1000 pixels wide from x = 0: the panel's share is what lies right of the pointer.
    divider().parentElement!.getBoundingClientRect = () => ({ left: 0, width: 1000, top: 0, height: 600, right: 1000, bottom: 600, x: 0, y: 0, toJSON: () => ({}) });
    const pointer = (target: EventTarget, type: string, x: number) =>
      act(() => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: 100 })));
    await pointer(divider(), "pointerdown", 440);
    await pointer(window, "pointermove", 400);
    expect(divider().getAttribute("aria-valuenow")).toBe("60");
    await act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(divider().getAttribute("aria-valuenow")).toBe("56");
    await pointer(window, "pointermove", 300);
    expect(divider().getAttribute("aria-valuenow")).toBe("56");
    // A drag let go stays where it was let go.
    await pointer(divider(), "pointerdown", 440);
    await pointer(window, "pointermove", 350);
    await pointer(window, "pointerup", 350);
    await pointer(window, "pointermove", 500);
    expect(divider().getAttribute("aria-valuenow")).toBe("65");
  });

  it("lets the panes' divider be dragged the same way", async () => {
    const paneDivider = el.querySelector<HTMLElement>(".cursor-col-resize.z-10")!;
    paneDivider.parentElement!.getBoundingClientRect = () => ({ left: 0, width: 400, top: 0, height: 600, right: 400, bottom: 600, x: 0, y: 0, toJSON: () => ({}) });
    const ratio = () => (useWorkspace.getState().tabs.find((t) => t.id === "a")!.splitTree as { ratio: number }).ratio;
    const pointer = (target: EventTarget, type: string, x: number) =>
      act(() => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: 100 })));
    await pointer(paneDivider, "pointerdown", 200);
    await pointer(window, "pointermove", 280);
    expect(ratio()).toBeCloseTo(0.7);
    await act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(ratio()).toBeCloseTo(0.5);
    await pointer(paneDivider, "pointerdown", 200);
    await pointer(window, "pointermove", 120);
    await pointer(window, "pointerup", 120);
    await pointer(window, "pointermove", 300);
    expect(ratio()).toBeCloseTo(0.3);
  });

  it("keeps the panes' divider under the pointer while the file panel gives way beside them", async () => {
    const paneDivider = el.querySelector<HTMLElement>(".cursor-col-resize.z-10")!;
    let width = 400;
    paneDivider.parentElement!.getBoundingClientRect = () => ({ left: 0, width, top: 0, height: 600, right: width, bottom: 600, x: 0, y: 0, toJSON: () => ({}) });
    const ratio = () => (useWorkspace.getState().tabs.find((t) => t.id === "a")!.splitTree as { ratio: number }).ratio;
    const pointer = (target: EventTarget, type: string, x: number) =>
      act(() => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: 100 })));
    await pointer(paneDivider, "pointerdown", 200);
    // The drag made the panes need more room: the file panel shrank and the pane area is wider now.
    width = 500;
    await pointer(window, "pointermove", 350);
    expect(ratio()).toBeCloseTo(0.7);
    await pointer(window, "pointerup", 350);
  });

  it("shows a docked tab's files when picked in the host selector, over that tab's own pane", async () => {
    const selector = el.querySelector<HTMLElement>("[data-testid='file-host-selector']")!;
    expect(selector.textContent).toBe("alpha");
    expect(shown()).toEqual(["· alpha"]);
    // Its pane connected while the docked view was out of sight: the view rode on it then.
    expect(bridge.callsOf("connect_remote_files").filter((c) => c.hostId === "host-b")).toMatchObject([{ sshSessionId: "session-b" }]);
    await act(async () => selector.click());
    const items = [...document.querySelectorAll<HTMLElement>("[role='menuitem']")];
    expect(items.map((i) => i.textContent)).toEqual(["alpha", "bravo"]);
    await act(async () => items[1].click());
    await settle();
    expect(useWorkspace.getState().tabs.find((t) => t.id === "a")!.selectedFileTabId).toBe("b");
    expect(el.querySelector("[data-testid='file-host-selector']")!.textContent).toBe("bravo");
    expect(shown()).toEqual(["· bravo"]);
    expect(bridge.callsOf("connect_remote_files").filter((c) => c.hostId === "host-b")).toHaveLength(1);
    expect(bridge.callsOf("list_remote_dir").map((c) => c.connId)).toContain("conn-host-b");
  });

  it("lists docked tabs in the order of their panes on screen, numbering those of the same host", async () => {
    // The second docked tab's pane comes first on screen, above the others.
    const again: Tab = { ...docked, id: "c", fileSshPaneId: "c1" };
    const tree = { kind: "split" as const, splitId: "s2", direction: "vertical" as const, ratio: 0.5, first: leaf("c1", "host-b"), second: owner.splitTree! };
    act(() => useWorkspace.setState({ tabs: [{ ...owner, splitTree: tree }, docked, again] }));
    await settle();
    await act(async () => el.querySelector<HTMLElement>("[data-testid='file-host-selector']")!.click());
    const items = [...document.querySelectorAll<HTMLElement>("[role='menuitem']")];
    expect(items.map((i) => i.textContent)).toEqual(["alpha", "bravo (1)", "bravo (2)"]);
    await act(async () => items[1].click());
    await settle();
    expect(useWorkspace.getState().tabs.find((t) => t.id === "a")!.selectedFileTabId).toBe("c");
    expect(el.querySelector("[data-testid='file-host-selector']")!.textContent).toBe("bravo (1)");
  });

  it("has no selector without a docked tab", async () => {
    act(() => useWorkspace.setState({ tabs: [owner] }));
    await settle();
    expect(el.querySelector("[data-testid='file-host-selector']")).toBeNull();
    expect(divider()).not.toBeNull();
  });

  it("gives way where the panes beside it would go below their minimum, and takes its share back when they leave", async () => {
    // A row 680 px wide: the two panes side by side need 460 of the 670 beside the padding and divider.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ width: 680, height: 500, left: 0, top: 0, right: 680, bottom: 500, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    await act(async () => root.unmount());
    root = createRoot(el);
    await act(async () => root.render(<Workspace />));
    await settle();
    expect(divider().getAttribute("aria-valuenow")).toBe("31");
    // At the limit a step wider shows nothing, and asks for a step more than the share chosen, not than the one shown.
    await press("ArrowLeft");
    expect(divider().getAttribute("aria-valuenow")).toBe("31");
    // One pane left: the panel takes the share asked for.
    act(() => useWorkspace.getState().updateTree("a", () => leaf("a1", "host-a")));
    await settle();
    expect(divider().getAttribute("aria-valuenow")).toBe("61");
    // Back beside two panes, a step narrower moves from what is shown.
    act(() => useWorkspace.getState().updateTree("a", () => owner.splitTree!));
    await settle();
    expect(divider().getAttribute("aria-valuenow")).toBe("31");
    await press("ArrowRight");
    expect(divider().getAttribute("aria-valuenow")).toBe("28");
  });
});
