// @vitest-environment happy-dom
// A narrow file side folds what does not fit into its "More" menu: first
// home, refresh and the view's own buttons (Upload..., Reconnect), then the
// entry operations; narrower still, the path takes a row of its own. The menu
// is used by keyboard as the page's other menus are.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileEntry } from "../../../src/api/records";
import FilesView from "../../../src/features/files/FilesView";
import { joinPath } from "../../../src/lib/files";
import { useFileConns } from "../../../src/stores/fileConnections";
import { useWorkspace, type Tab } from "../../../src/stores/workspace";
import { FakeBridge } from "../../support/fakeBridge";
import { reactRoot } from "../../support/reactRoot";

const page = reactRoot();
const entry = (dir: string, name: string): FileEntry => ({ name, path: joinPath(dir, name), isDir: false, size: 1, modified: null, permissions: "rw-r--r--" });
const TAB: Tab = {
  id: "tab1", title: "alpha", kind: "ssh", hostId: "h1", quickConfig: null, colorTag: "#38bdf8", viewMode: "split",
  splitTree: { kind: "pane", paneId: "p1", title: "alpha", subtitle: "", protocol: "ssh", hostId: "h1", quickConfig: null, tmuxAttachment: null },
  activePaneId: "p1", terminalOpened: true,
};

let bridge: FakeBridge;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const header = () => document.querySelector<HTMLElement>("[data-testid='remote-header']")!;
const toolbar = () => document.querySelector<HTMLElement>("[data-testid='remote-toolbar']")!;
const labels = (el: HTMLElement) => [...el.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"));
const menuItems = () => [...document.querySelectorAll<HTMLElement>("[role='menu'] [role='menuitem']")];
const key = (el: Element, k: string) => act(async () => {
  el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
});

const box = (width: number) => ({ width, height: 400, left: 0, top: 0, right: width, bottom: 400, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect;
let resized: (() => void)[] = [];

/** Lays every element out `width` pixels wide, as a side of that width measures itself. */
async function showAt(width: number) {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue(box(width));
  resized = [];
  vi.stubGlobal("ResizeObserver", class {
    constructor(changed: () => void) {
      resized.push(changed);
    }
    observe() {}
    unobserve() {}
    disconnect() {}
  });
  useWorkspace.setState({ tabs: [TAB], activeTabId: TAB.id, panes: { p1: { sessionId: "sess-1", state: "connected" } } });
  await act(async () => page.root.render(<FilesView tab={TAB} visible showLocal={false} />));
  await settle();
}

beforeEach(() => {
  bridge = new FakeBridge().install()
    .on("connect_remote_files", () => ({ connId: "conn-1", initialDir: "/srv" }))
    .on("list_remote_dir", () => [entry("/srv", "a.txt")])
    .on("get_local_home_dir", () => "/home/u")
    .on("list_local_drives", () => [])
    .on("list_local_dir", () => []);
  useFileConns.setState({ conns: {} });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

const MOVES = ["Home folder", "Refresh", "Upload...", "Reconnect"];
const OPERATIONS = ["New folder", "Rename", "Delete", "Permissions", "Edit text"];

describe("a narrow file side", () => {
  it.each<[number, string[], boolean]>([
    [800, [], false],
    [420, MOVES, false],
    [330, [...MOVES, ...OPERATIONS], false],
    [190, [...MOVES, ...OPERATIONS], true],
  ])("at %i px folds %j into its menu (path on its own row: %s)", async (width, folded, pathRow) => {
    await showAt(width);
    const shown = [...labels(header()), ...labels(toolbar())];
    for (const label of [...MOVES, ...OPERATIONS]) expect(shown.includes(label), label).toBe(!folded.includes(label));
    const more = header().querySelector<HTMLElement>("[data-testid='remote-more']");
    expect(!!more).toBe(folded.length > 0);
    expect(header().contains(document.querySelector("[data-testid='remote-path']"))).toBe(!pathRow);
    if (!more) return;
    await act(async () => more.click());
    expect(menuItems().map((b) => b.textContent)).toEqual(folded);
  });

  it("takes its menu by keyboard: the first item has the focus, arrows move it, Escape gives it back", async () => {
    await showAt(420);
    const more = header().querySelector<HTMLElement>("[data-testid='remote-more']")!;
    more.focus();
    await act(async () => more.click());
    expect(document.activeElement?.textContent).toBe("Home folder");
    await key(document.activeElement!, "ArrowDown");
    expect(document.activeElement?.textContent).toBe("Refresh");
    await key(document.activeElement!, "End");
    expect(document.activeElement?.textContent).toBe("Reconnect");
    await key(document.activeElement!, "Escape");
    expect(menuItems()).toEqual([]);
    expect(document.activeElement).toBe(more);
  });

  it("does from its menu what the buttons do", async () => {
    await showAt(420);
    const before = bridge.callsOf("list_remote_dir").length;
    await act(async () => header().querySelector<HTMLElement>("[data-testid='remote-more']")!.click());
    await act(async () => menuItems().find((b) => b.textContent === "Refresh")!.click());
    await settle();
    expect(bridge.callsOf("list_remote_dir").slice(before)).toEqual([{ connId: "conn-1", path: "/srv" }]);
    expect(menuItems()).toEqual([]);
  });

  it.each<[string, number]>([
    ["wide enough for every button", 800],
    ["wide enough for the entry operations", 420],
  ])("closes its open menu when the side grows %s", async (_what, wider) => {
    const resize = (width: number) => act(async () => {
      vi.mocked(HTMLElement.prototype.getBoundingClientRect).mockReturnValue(box(width));
      for (const changed of resized) changed();
    });
    await showAt(330);
    await act(async () => header().querySelector<HTMLElement>("[data-testid='remote-more']")!.click());
    expect(menuItems()).not.toEqual([]);
    await resize(wider);
    expect(!!header().querySelector("[data-testid='remote-more']")).toBe(wider < 800);
    expect(menuItems()).toEqual([]);
    // Narrow again, the menu stays closed until asked for.
    await resize(330);
    expect(menuItems()).toEqual([]);
  });
});
