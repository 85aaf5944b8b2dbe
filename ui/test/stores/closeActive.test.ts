// Ctrl+Shift+W closes the active pane where the tab shows its panes, and the
// tab where it shows none: files view of an SSH tab, an FTP tab.
import { beforeEach, describe, expect, it } from "vitest";
import { leaves, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { useWorkspace, type Tab, type ViewMode } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const leaf = (id: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: "h", quickConfig: null, tmuxAttachment: null,
});
const two: PaneNode = { kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: leaf("p1"), second: leaf("p2") };
const ssh = (viewMode: ViewMode): Tab => ({
  id: "t1", title: "web", kind: "ssh", hostId: "h", quickConfig: null, colorTag: "#38bdf8", viewMode,
  splitTree: two, activePaneId: "p2", terminalOpened: viewMode !== "files",
});
const ftp: Tab = {
  id: "t1", title: "store", kind: "ftp", hostId: "f", quickConfig: null, colorTag: "#fbbf24", viewMode: "files", activePaneId: null, terminalOpened: false,
};
const other: Tab = { ...ssh("terminal"), id: "t0", splitTree: leaf("q1"), activePaneId: "q1" };

beforeEach(() => {
  new FakeBridge().install();
  useWorkspace.setState({ panes: {} });
});

describe("closing what the active tab shows", () => {
  it.each<[string, Tab, string[], string[]]>([
    ["terminal view: the active pane", ssh("terminal"), ["t0", "t1"], ["p1"]],
    ["split view: the active pane", ssh("split"), ["t0", "t1"], ["p1"]],
    ["files view of an SSH tab: the tab, its hidden panes with it", ssh("files"), ["t0"], []],
    ["an FTP tab: the tab", ftp, ["t0"], []],
  ])("%s", (_, tab, tabs, panes) => {
    useWorkspace.setState({ tabs: [other, tab], activeTabId: "t1" });
    useWorkspace.getState().closeActive();
    const s = useWorkspace.getState();
    expect(s.tabs.map((t) => t.id)).toEqual(tabs);
    expect(leaves(s.tabs.find((t) => t.id === "t1")?.splitTree).map((l) => l.paneId)).toEqual(panes);
  });

  it("does nothing while no tab is active", () => {
    useWorkspace.setState({ tabs: [other], activeTabId: null });
    useWorkspace.getState().closeActive();
    expect(useWorkspace.getState().tabs).toEqual([other]);
  });
});
