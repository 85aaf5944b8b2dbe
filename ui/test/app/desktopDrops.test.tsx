// @vitest-environment happy-dom
// Files dragged from the desktop over the window: where a drop would reach
// nothing the drag is shown as refused; with a files view on screen, the title
// bar and the tab's view bar take it for that view, and the drop uploads there.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Frame } from "../../src/app/Frame";
import type { FileEntry } from "../../src/api/records";
import { useFileConns } from "../../src/stores/fileConnections";
import { useTransfers } from "../../src/stores/transfers";
import { useUi } from "../../src/stores/ui";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";
import { reactRoot } from "../support/reactRoot";

const page = reactRoot();
let bridge: FakeBridge;
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
});
const file = (dir: string, name: string): FileEntry => ({ name, path: `${dir}/${name}`, isDir: false, size: 1, modified: "", permissions: "rw-r--r--" });
const tab = (viewMode: Tab["viewMode"]): Tab => ({
  id: "t1", title: "web", kind: "ssh", hostId: "h", quickConfig: null, colorTag: "#38bdf8", viewMode,
  splitTree: { kind: "pane", paneId: "p1", title: "web", subtitle: "", protocol: "ssh", hostId: "h", quickConfig: null, tmuxAttachment: null },
  activePaneId: "p1", terminalOpened: false,
});

/** The effect the page gives a desktop drag over this element. */
function dragOver(target: Element): string {
  const e = new Event("dragover", { bubbles: true, cancelable: true });
  const dataTransfer = { types: ["text/uri-list"], dropEffect: "unset" };
  Object.defineProperty(e, "dataTransfer", { value: dataTransfer });
  act(() => target.dispatchEvent(e));
  return dataTransfer.dropEffect;
}

beforeEach(() => {
  bridge = new FakeBridge().install()
    .on("list_hosts", () => [])
    .on("list_folders", () => [])
    .on("take_desktop_launches", () => [])
    .on("plugin:event|listen", () => 1)
    .on("connect_remote_files", () => ({ connId: "c1", initialDir: "/srv" }))
    .on("list_remote_dir", () => [file("/srv", "old.txt")])
    .on("get_local_home_dir", () => "/home/u")
    .on("list_local_drives", () => ["/"])
    .on("list_local_dir", () => [])
    .on("is_local_dir", () => false);
  useUi.setState({ panel: null, editor: null, paletteOpen: false, authPrompts: [], dialogs: [], pendingLaunches: [] });
  useFileConns.setState({ conns: {} });
  useTransfers.setState({ tasks: [] });
});

afterEach(() => {
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("desktop drops on the window", () => {
  it.each<{ name: string; view: Tab["viewMode"] | null; effect: string }>([
    { name: "no tab (the overview)", view: null, effect: "none" },
    { name: "a tab showing its terminals", view: "terminal", effect: "none" },
    { name: "a tab showing its files", view: "files", effect: "copy" },
    { name: "a tab in split view", view: "split", effect: "copy" },
  ])("over the title bar with $name: $effect", async ({ view, effect }) => {
    useWorkspace.setState({ tabs: view ? [tab(view)] : [], activeTabId: view ? "t1" : null, panes: {} });
    await act(async () => page.root.render(<Frame />));
    await settle();
    expect(dragOver(page.el.querySelector("header")!)).toBe(effect);
  });

  it("a drop on the tab's view bar uploads to the files view's remote folder", async () => {
    useWorkspace.setState({ tabs: [tab("files")], activeTabId: "t1", panes: {} });
    await act(async () => page.root.render(<Frame />));
    await settle();
    const bar = page.el.querySelector('[data-testid="tab-view-bar"]')!;
    expect(dragOver(bar)).toBe("copy");
    const original = document.elementFromPoint;
    document.elementFromPoint = () => bar;
    try {
      await act(async () => bridge.emit("brackwen://drag-drop", { paths: ["/home/u/new.bin"], refused: [], x: 40, y: 60 }));
      await settle();
    } finally {
      document.elementFromPoint = original;
    }
    expect(bridge.callsOf("start_transfer").map((s) => [s.localPath, s.remotePath])).toEqual([["/home/u/new.bin", "/srv/new.bin"]]);
  });
});
