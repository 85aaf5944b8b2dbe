// Docking through the stores: a tab dragged onto a pane area or moved by
// Alt+Shift+arrow leaves the strip and lives on as a files view of the tab it
// joined, selectable there; closing that tab ends its docked files views'
// connections and withdraws their attempts, and its own.
import { beforeEach, describe, expect, it } from "vitest";
import { leaves, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { inStrip } from "../../src/lib/tabDocking";
import { IDLE, reusableSession, useFileConns, type FileConn } from "../../src/stores/fileConnections";
import { registerDropArea, useTabDrag } from "../../src/stores/tabDrag";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const leaf = (id: string, protocol: "ssh" | "local" = "ssh"): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol, hostId: `host-${id[0]}`, quickConfig: null, tmuxAttachment: null,
});
const tab = (id: string, tree: PaneNode, over: Partial<Tab> = {}): Tab => ({
  id, title: `tab ${id}`, kind: "ssh", hostId: `host-${id}`, quickConfig: null, colorTag: "#38bdf8", viewMode: "split",
  splitTree: tree, activePaneId: leaves(tree)[0].paneId, terminalOpened: true, ...over,
});
const live = (...ids: string[]) => Object.fromEntries(ids.map((id) => [id, { sessionId: `s-${id}`, state: "connected" as const }]));

let bridge: FakeBridge;
const ws = () => useWorkspace.getState();
const strip = () => ws().tabs.filter(inStrip).map((t) => t.id);

beforeEach(() => {
  // A pane that connects starts the idle files views of its host: they stay connecting here.
  bridge = new FakeBridge().install().on("connect_remote_files", () => new Promise(() => {}));
  useFileConns.setState({ conns: {} });
  useTabDrag.setState({ drag: null, notice: null });
  // The panes were live before their tabs came: their connecting starts no files view here.
  useWorkspace.setState({ tabs: [], panes: live("a1", "b1", "c1") });
  useWorkspace.setState({ tabs: [tab("a", leaf("a1")), tab("b", leaf("b1")), tab("c", leaf("c1"))], activeTabId: "a" });
});

describe("dragging a tab onto a pane area", () => {
  const spot = { paneId: "a1", side: "bottom" as const, rect: { x: 0, y: 300, w: 800, h: 300 } };

  it("a drop where the area shows a spot docks the tab there, and the strip loses it", () => {
    const off = registerDropArea("a", (_x, y) => (y > 300 ? spot : null));
    try {
      const drag = useTabDrag.getState();
      drag.begin("b", 400, 100);
      expect(useTabDrag.getState().drag?.spot).toBeNull();
      drag.move(400, 450);
      expect(useTabDrag.getState().drag).toMatchObject({ spot: { ...spot, tabId: "a", refused: null } });
      drag.end(true);
    } finally {
      off();
    }
    expect(useTabDrag.getState().drag).toBeNull();
    expect(strip()).toEqual(["a", "c"]);
    const a = ws().tabs.find((t) => t.id === "a")!;
    expect(leaves(a.splitTree).map((l) => l.paneId)).toEqual(["a1", "b1"]);
    expect(ws().tabs.find((t) => t.id === "b")).toMatchObject({ ownerTabId: "a", fileSshPaneId: "b1" });
    expect(ws().activeTabId).toBe("a");
    // The panes keep their sessions: nothing was connected or closed.
    expect(ws().panes).toEqual(live("a1", "b1", "c1"));
    expect(bridge.calls.map((c) => c.cmd)).toEqual([]);
  });

  it("a tab that is not all live SSH shows why over the spot and on the drop, and stays", () => {
    useWorkspace.setState({ tabs: [tab("a", leaf("a1")), tab("b", { kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: leaf("b1"), second: leaf("b2", "local") })], panes: live("a1", "b1", "b2") });
    const off = registerDropArea("a", () => spot);
    try {
      useTabDrag.getState().begin("b", 400, 450);
      expect(useTabDrag.getState().drag?.spot?.refused).toBe("sourceNotLive");
      useTabDrag.getState().end(true);
    } finally {
      off();
    }
    expect(strip()).toEqual(["a", "b"]);
    expect(useTabDrag.getState().notice).toMatchObject({ refusal: "sourceNotLive", title: "tab b" });
  });

  it("the dragged tab's own panes are no target, and a cancelled drag docks nothing", () => {
    const off = registerDropArea("a", () => spot);
    try {
      useTabDrag.getState().begin("a", 400, 450);
      expect(useTabDrag.getState().drag?.spot).toBeNull();
      useTabDrag.getState().end(true);
      useTabDrag.getState().begin("b", 400, 450);
      useTabDrag.getState().end(false);
    } finally {
      off();
    }
    expect(strip()).toEqual(["a", "b", "c"]);
    expect(useTabDrag.getState().notice).toBeNull();
  });
});

describe("docked files views", () => {
  const dockBC = () => {
    expect(ws().dockTab("b", { tabId: "a", paneId: null, side: "right" })).toBeNull();
    expect(ws().dockTab("c", { tabId: "a", paneId: "b1", side: "bottom" })).toBeNull();
  };

  it("are selectable in the receiving tab, and only there", () => {
    dockBC();
    const selected = () => ws().tabs.find((t) => t.id === "a")!.selectedFileTabId;
    ws().selectFileTab("a", "c");
    expect(selected()).toBe("c");
    ws().selectFileTab("a", "a1");
    ws().selectFileTab("b", "c");
    expect(selected()).toBe("c");
    ws().selectFileTab("a", null);
    expect(selected()).toBeUndefined();
  });

  it("ride on the pane they came with", () => {
    dockBC();
    // Another live pane of the same host comes first in the tab list; the docked view keeps to its own.
    useWorkspace.setState({
      tabs: [tab("x", leaf("b9"), { hostId: "host-b" }), ...ws().tabs],
      panes: { ...ws().panes, ...live("b9") },
    });
    const docked = ws().tabs.find((t) => t.id === "b")!;
    expect(reusableSession(docked)).toBe("s-b1");
  });

  it("close with the tab they are docked in: their connections end and their attempts are withdrawn, as is the tab's own", () => {
    dockBC();
    useWorkspace.setState({ tabs: [...ws().tabs, tab("d", leaf("d1"))], activeTabId: "a" });
    const conn = (p: Partial<FileConn>): FileConn => ({ ...IDLE, ...p });
    useFileConns.setState({
      conns: {
        a: conn({ status: "connecting", attemptId: "attempt-a" }),
        b: conn({ status: "connected", connId: "conn-b" }),
        c: conn({ status: "connecting", attemptId: "attempt-c" }),
        d: conn({ status: "connecting", attemptId: "attempt-d" }),
      },
    });
    ws().closeTab("a");
    expect(ws().tabs.map((t) => t.id)).toEqual(["d"]);
    expect(ws().activeTabId).toBe("d");
    expect(bridge.callsOf("disconnect_remote_files")).toEqual([{ connId: "conn-b" }]);
    expect(bridge.callsOf("cancel_ssh_attempt").map((a) => a.id).sort()).toEqual(["attempt-a", "attempt-c"]);
    expect(bridge.callsOf("close_session").map((a) => a.sessionId).sort()).toEqual(["s-a1", "s-b1", "s-c1"]);
    expect(Object.keys(useFileConns.getState().conns)).toEqual(["d"]);
  });

  it("the last strip tab, not a docked view, becomes active when the shown tab closes", () => {
    ws().dockTab("c", { tabId: "b", paneId: null, side: "left" });
    useWorkspace.setState({ activeTabId: "a" });
    ws().closeTab("a");
    expect(ws().activeTabId).toBe("b");
  });
});
