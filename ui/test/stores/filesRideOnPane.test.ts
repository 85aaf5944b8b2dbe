// A terminal that connects later hands its session to the idle files views of
// its host, whether or not they were ever shown; files views of other hosts, of
// tabs showing terminals only, or already connecting or failed, are left alone.
import { beforeEach, describe, expect, it } from "vitest";
import type { QuickConnectConfig } from "../../src/api/records";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { IDLE, useFileConns, type FileConn } from "../../src/stores/fileConnections";
import { useWorkspace, type PaneRuntime, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const quick: QuickConnectConfig = {
  protocol: "ssh", host: "db.example", port: 22, username: "root", authType: "agent", password: null,
  privateKeyPath: null, passphrase: null, ftpsImplicit: false,
};
const leaf = (paneId: string, hostId: string | null, over: Partial<PaneLeaf> = {}): PaneLeaf => ({
  kind: "pane", paneId, title: paneId, subtitle: "", protocol: "ssh", hostId, quickConfig: hostId ? null : quick, tmuxAttachment: null, ...over,
});
const tab = (id: string, hostId: string | null, over: Partial<Tab> = {}): Tab => ({
  id, title: id, kind: "ssh", hostId, quickConfig: hostId ? null : quick, colorTag: "#38bdf8", viewMode: "split",
  splitTree: leaf(`${id}-pane`, hostId), activePaneId: `${id}-pane`, terminalOpened: true, ...over,
});
const errored: FileConn = { status: "error", connId: null, attemptId: "old", error: "refused", initialRemoteDir: null, currentRemoteDir: null };

let bridge: FakeBridge;
const connecting = (...ids: string[]): Record<string, PaneRuntime> =>
  Object.fromEntries(ids.map((id) => [id, { sessionId: null, state: "connecting" as const }]));
const connect = (paneId: string, sessionId: string) =>
  useWorkspace.setState({ panes: { ...useWorkspace.getState().panes, [paneId]: { sessionId, state: "connected" } } });
const fileConnects = () =>
  bridge.callsOf("connect_remote_files").map((a) => [a.hostId ?? (a.quickConfig as QuickConnectConfig | null)?.host, a.sshSessionId]);
const tabsConnecting = () =>
  Object.entries(useFileConns.getState().conns).filter(([, c]) => c.status !== "idle" && c.status !== "error").map(([id]) => id).sort();

beforeEach(() => {
  bridge = new FakeBridge().install().on("connect_remote_files", () => new Promise(() => {}));
  useWorkspace.setState({
    tabs: [
      tab("web", "h-web"),
      // Opened behind others and never shown: no entry of its own yet.
      tab("web-files", "h-web", { viewMode: "files", terminalOpened: false }),
      tab("web-terminal", "h-web", { viewMode: "terminal" }),
      tab("web-failed", "h-web"),
      // Docked into "web": a files view with no panes.
      tab("web-docked", "h-web", { viewMode: "files", ownerTabId: "web", splitTree: undefined, activePaneId: null }),
      tab("db", "h-db"),
      tab("quick", null),
      tab("tmux", "h-tmux", { splitTree: leaf("tmux-pane", "h-tmux", { tmuxAttachment: { sourceSessionId: "s-x", tmuxId: "$0" } }) }),
      tab("local", null, { kind: "local", quickConfig: null, viewMode: "terminal", splitTree: leaf("local-pane", null, { protocol: "local", quickConfig: null }) }),
    ],
    activeTabId: "db",
    panes: connecting("web-pane", "web-terminal-pane", "web-failed-pane", "db-pane", "quick-pane", "tmux-pane", "local-pane"),
  });
  // "db" was shown once and is idle again (a reconnect under way).
  useFileConns.setState({ conns: { "web-failed": errored, db: IDLE } });
});

describe("a pane that connects later", () => {
  it("connects every idle files view of its host over its session, and no other", () => {
    connect("web-pane", "s-web");
    expect(fileConnects()).toEqual([["h-web", "s-web"], ["h-web", "s-web"], ["h-web", "s-web"]]);
    expect(tabsConnecting()).toEqual(["web", "web-docked", "web-files"]);
    expect(useFileConns.getState().conns["web-failed"]).toEqual(errored);

    // A second pane of the host finds them connecting already.
    connect("web-terminal-pane", "s-web-2");
    expect(fileConnects()).toHaveLength(3);
  });

  it.each([
    ["an unsaved connection, by its details", "quick-pane", [["db.example", "s-1"]]],
    ["a tmux pane: it has no session of the host to lend", "tmux-pane", []],
    ["a local shell", "local-pane", []],
  ])("%s", (_, paneId, want) => {
    connect(paneId, "s-1");
    expect(fileConnects()).toEqual(want);
  });

  it("lends nothing while it has no session", () => {
    useWorkspace.setState({ panes: { ...useWorkspace.getState().panes, "db-pane": { sessionId: null, state: "connected" } } });
    expect(fileConnects()).toEqual([]);
  });
});
