import { create } from "zustand";
import * as api from "../api/commands";
import type { HostEntry, QuickConnectConfig, TmuxAttachment } from "../api/records";
import { formatHostName } from "../lib/hosts";
import { applyPreset, buildGrid, findLeaf, leaves, mapLeaves, removePane, splitPane, type DefaultTitle, type LayoutPreset, type PaneLeaf, type PaneNode } from "../lib/paneTree";
import type { PaneState } from "../lib/paneConnection";
import { hasFeature } from "../lib/buildFeatures";
import { usePrefs } from "./prefs";
import { useHosts } from "./hosts";
import { tmuxDisplayName } from "../lib/tmuxName";
import type { WorkspaceDocument } from "../lib/workspaceDocument";
import { paneTreeOf } from "../lib/workspaceLibrary";
import { inStrip, planDock, type DockRefusal, type DockTarget } from "../lib/tabDocking";
import { changeFits, paneRoom, type Size } from "../lib/paneRoom";

export type ViewMode = "terminal" | "split" | "files";
export type BroadcastScope = "all-tabs" | "current-tab" | "custom";

export interface Tab {
  id: string;
  title: string;
  /** Set when `title` is a default title: it follows a change of language. */
  defaultTitle?: DefaultTitle;
  kind: "local" | "ssh" | "ftp";
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  colorTag: string;
  viewMode: ViewMode;
  splitTree?: PaneNode;
  activePaneId: string | null;
  terminalOpened: boolean;
  /** The files view's starting folder when it differs from the host's own. */
  initialRemoteDir?: string;
  /** The saved workspace the tab was opened from. */
  projectWorkspaceId?: string;
  /** The files view waits for a pane of its host, to ride on that pane's connection. */
  filesWaitForPane?: boolean;
  /** Set on a tab docked into another: it lives on as a files view of that tab, out of the strip. */
  ownerTabId?: string;
  /** The docked files view the split view shows; unset, the tab's own. */
  selectedFileTabId?: string;
  /** The pane whose live SSH connection the files view rides on. */
  fileSshPaneId?: string;
}

export interface PaneRuntime {
  sessionId: string | null;
  state: PaneState;
}

interface WorkspaceState {
  tabs: Tab[];
  activeTabId: string | null;
  panes: Record<string, PaneRuntime>;
  broadcastEnabled: boolean;
  broadcastScope: BroadcastScope;
  broadcastSelectedPaneIds: string[];
  composeBarOpen: boolean;
  /** The canvas the tabs are drawn in, as last measured; null before (and where nothing measures). */
  canvas: Size | null;
  setCanvas(size: Size): void;
  setActiveTab(id: string | null): void;
  setActivePane(tabId: string, paneId: string): void;
  setViewMode(tabId: string, mode: ViewMode): void;
  openLocal(): void;
  /** Without a view, the default view preference decides; FTP and FTPS hosts always open files. */
  openHost(host: HostEntry, view?: ViewMode): void;
  openQuick(config: QuickConnectConfig, view?: ViewMode): void;
  /** Null when done, else why not. */
  addToSplit(host: HostEntry): SplitRefusal | null;
  openFolderCluster(name: string, hosts: HostEntry[]): void;
  /** A saved workspace's layout with fresh ids; the hosts were matched by the caller. */
  openWorkspace(doc: WorkspaceDocument, entryId: string | null, paneHosts: HostEntry[], fileHost: HostEntry): void;
  openTmux(source: PaneLeaf, sourceSessionId: string, tmuxId: string, name: string): void;
  /** The files view of a workspace tab stops waiting for its pane. */
  filesReady(tabId: string): void;
  /** Null when done (or nothing to split), else why not. */
  splitActive(direction: "horizontal" | "vertical"): SplitRefusal | null;
  closePane(tabId: string, paneId: string): void;
  closeTab(tabId: string): void;
  /** Ctrl+Shift+W: the active pane where the tab shows its panes, else the tab. */
  closeActive(): void;
  /** Docks a strip tab's panes at the target; null when done, else why not. */
  dockTab(sourceTabId: string, target: DockTarget): DockRefusal | null;
  /** Why docking there would be refused, or null; changes nothing. */
  dockRefusal(sourceTabId: string, target: DockTarget): DockRefusal | null;
  /** Which files view the tab's split view shows: a docked one, or its own (null). */
  selectFileTab(tabId: string, fileTabId: string | null): void;
  updateTree(tabId: string, fn: (tree: PaneNode) => PaneNode): void;
  applyLayout(tabId: string, preset: LayoutPreset): void;
  setPaneRuntime(paneId: string, rt: PaneRuntime | null): void;
  setBroadcast(enabled: boolean): void;
  setBroadcastScope(scope: BroadcastScope): void;
  setBroadcastSelection(ids: string[]): void;
  setComposeBarOpen(open: boolean): void;
}

/** A pane would go below its minimum size. */
export type SplitRefusal = "noRoomToSplit";

export const LOCAL_COLOR = "#a1a1aa";
const QUICK_SSH_COLOR = "#38bdf8";
const uuid = () => crypto.randomUUID();

let lastLocalOpen = 0;
let lastHostOpen = { key: "", at: 0 };

/** True when the same connection and view were asked for within 350 ms (a double click): that one is ignored. */
function openedJustNow(key: string): boolean {
  const now = Date.now();
  if (lastHostOpen.key === key && now - lastHostOpen.at < 350) return true;
  lastHostOpen = { key, at: now };
  return false;
}

// The details that choose what a quick connection reaches, secrets left out.
const quickKey = (c: QuickConnectConfig) =>
  JSON.stringify([c.protocol, c.host, c.port, c.username, c.authType, c.privateKeyPath ?? null, !!c.ftpsImplicit]);

export function hostSubtitle(username: string, host: string, port: number): string {
  return `${username ? `${username}@` : ""}${formatHostName(host)}${port === 22 ? "" : `:${port}`}`;
}

function leafForHost(host: HostEntry): PaneLeaf {
  return {
    kind: "pane",
    paneId: uuid(),
    title: host.label,
    subtitle: hostSubtitle(host.username, host.host, host.port),
    protocol: "ssh",
    hostId: host.id,
    quickConfig: null,
    tmuxAttachment: null,
  };
}

function leafForLocal(title: string): PaneLeaf {
  return { kind: "pane", paneId: uuid(), title, defaultTitle: "localShell", subtitle: "", protocol: "local", hostId: null, quickConfig: null, tmuxAttachment: null };
}

const defaultTitle = (key: DefaultTitle) => usePrefs.getState().t.terminal[key];

/** Default titles in the current language; every other title as it is. */
function retitled(tabs: Tab[]): Tab[] {
  const leaf = (l: PaneLeaf) => (l.defaultTitle && l.title !== defaultTitle(l.defaultTitle) ? { ...l, title: defaultTitle(l.defaultTitle) } : l);
  let changed = false;
  const next = tabs.map((tab) => {
    const title = tab.defaultTitle ? defaultTitle(tab.defaultTitle) : tab.title;
    const splitTree = tab.splitTree && mapLeaves(tab.splitTree, leaf);
    if (title === tab.title && splitTree === tab.splitTree) return tab;
    changed = true;
    return { ...tab, title, splitTree };
  });
  return changed ? next : tabs;
}

/** Terminal panes that synchronized input reaches, by scope. */
export function broadcastTargets(s: Pick<WorkspaceState, "tabs" | "activeTabId" | "broadcastScope" | "broadcastSelectedPaneIds">): PaneLeaf[] {
  if (s.broadcastScope === "current-tab") {
    return leaves(s.tabs.find((t) => t.id === s.activeTabId)?.splitTree);
  }
  const all = s.tabs.flatMap((t) => leaves(t.splitTree));
  if (s.broadcastScope === "custom") return all.filter((l) => s.broadcastSelectedPaneIds.includes(l.paneId));
  return all;
}

export const useWorkspace = create<WorkspaceState>((set, get) => {
  const addTab = (tab: Tab) => set({ tabs: [...get().tabs, tab], activeTabId: tab.id });

  const anyTerminalPane = (tabs: Tab[]) => tabs.some((t) => leaves(t.splitTree).length > 0);

  /** Whether the tab, shown in its view (files becomes terminals), has room for the panes `tree` adds or shrinks. */
  const roomFor = (tab: Tab, tree: PaneNode) => {
    const canvas = get().canvas;
    if (!canvas) return true;
    const split = tab.viewMode === "split" && hasFeature(tab.kind === "ftp" ? "ftp" : "files");
    return changeFits(tab.splitTree, tree, paneRoom(canvas, split, tab.kind === "ssh"));
  };

  return {
    tabs: [],
    activeTabId: null,
    panes: {},
    broadcastEnabled: false,
    broadcastScope: "all-tabs",
    broadcastSelectedPaneIds: [],
    composeBarOpen: false,
    canvas: null,

    setCanvas(size) {
      const now = get().canvas;
      if (!now || now.width !== size.width || now.height !== size.height) set({ canvas: size });
    },
    setActiveTab(id) {
      set({ activeTabId: id });
    },
    setActivePane(tabId, paneId) {
      set({ tabs: get().tabs.map((t) => (t.id === tabId ? { ...t, activePaneId: paneId } : t)) });
    },
    setViewMode(tabId, mode) {
      set({
        tabs: get().tabs.map((t) =>
          t.id === tabId && t.kind === "ssh" ? { ...t, viewMode: mode, terminalOpened: t.terminalOpened || mode !== "files" } : t,
        ),
      });
    },
    openLocal() {
      if (!hasFeature("localShells")) return;
      const now = Date.now();
      if (now - lastLocalOpen < 320) return;
      lastLocalOpen = now;
      const title = defaultTitle("localShell");
      const leaf = leafForLocal(title);
      addTab({ id: uuid(), title, defaultTitle: "localShell", kind: "local", hostId: null, quickConfig: null, colorTag: LOCAL_COLOR, viewMode: "terminal", splitTree: leaf, activePaneId: leaf.paneId, terminalOpened: true });
    },
    openHost(host, view = usePrefs.getState().prefs.defaultView) {
      if (openedJustNow(`host:${host.id}:${host.protocol === "ssh" ? view : "files"}`)) return;
      if (host.protocol !== "ssh") {
        if (!hasFeature("ftp")) return;
        addTab({ id: uuid(), title: host.label, kind: "ftp", hostId: host.id, quickConfig: null, colorTag: host.colorTag, viewMode: "files", activePaneId: null, terminalOpened: false });
        return;
      }
      const leaf = leafForHost(host);
      addTab({ id: uuid(), title: host.label, kind: "ssh", hostId: host.id, quickConfig: null, colorTag: host.colorTag, viewMode: view, splitTree: leaf, activePaneId: leaf.paneId, terminalOpened: view !== "files" });
    },
    openQuick(config, view = usePrefs.getState().prefs.defaultView) {
      if (openedJustNow(`quick:${quickKey(config)}:${config.protocol === "ssh" ? view : "files"}`)) return;
      if (config.protocol !== "ssh") {
        const port = config.port === 22 ? "" : `:${config.port}`;
        addTab({ id: uuid(), title: `${config.username}@${config.host}${port}`, kind: "ftp", hostId: null, quickConfig: config, colorTag: "#fbbf24", viewMode: "files", activePaneId: null, terminalOpened: false });
        return;
      }
      const leaf: PaneLeaf = { kind: "pane", paneId: uuid(), title: config.host, subtitle: hostSubtitle(config.username, config.host, config.port), protocol: "ssh", hostId: null, quickConfig: config, tmuxAttachment: null };
      addTab({ id: uuid(), title: config.host, kind: "ssh", hostId: null, quickConfig: config, colorTag: QUICK_SSH_COLOR, viewMode: view, splitTree: leaf, activePaneId: leaf.paneId, terminalOpened: view !== "files" });
    },
    addToSplit(host) {
      const tab = get().tabs.find((t) => t.id === get().activeTabId && t.splitTree);
      if (!tab || !tab.splitTree || !tab.activePaneId) {
        // Nothing to split: the host opens as any host does, in the default view.
        get().openHost(host);
        return null;
      }
      const leaf = leafForHost(host);
      const tree = splitPane(tab.splitTree, tab.activePaneId, leaf, "horizontal", uuid);
      if (!roomFor(tab, tree)) return "noRoomToSplit";
      set({ tabs: get().tabs.map((t) => (t.id === tab.id ? { ...t, splitTree: tree, activePaneId: leaf.paneId } : t)) });
      return null;
    },
    openFolderCluster(name, hosts) {
      const ssh = hosts.filter((h) => h.protocol === "ssh");
      if (ssh.length === 0) {
        for (const h of hosts) get().openHost(h, "files");
        return;
      }
      if (ssh.length === 1) {
        get().openHost(ssh[0]);
        return;
      }
      const items = ssh.map(leafForHost);
      addTab({ id: uuid(), title: `${name} (${items.length})`, kind: "ssh", hostId: null, quickConfig: null, colorTag: "#a78bfa", viewMode: "terminal", splitTree: buildGrid(items, uuid), activePaneId: items[0].paneId, terminalOpened: true });
      set({ broadcastEnabled: true, broadcastScope: "current-tab", composeBarOpen: true });
    },
    openWorkspace(doc, entryId, paneHosts, fileHost) {
      const tree = paneTreeOf(doc.layout, (i) => paneHosts[i], uuid, leafForHost);
      const panes = leaves(tree);
      const active = panes[doc.activePane] ?? panes[0];
      const filesWaitForPane = doc.viewMode === "split" && paneHosts.some((h) => h.id === fileHost.id);
      addTab({
        id: uuid(), title: doc.name, kind: "ssh", hostId: fileHost.id, quickConfig: null, colorTag: fileHost.colorTag,
        viewMode: doc.viewMode, splitTree: tree, activePaneId: active.paneId, terminalOpened: doc.viewMode !== "files",
        ...(doc.remoteDir ? { initialRemoteDir: doc.remoteDir } : {}),
        ...(entryId ? { projectWorkspaceId: entryId } : {}),
        ...(filesWaitForPane ? { filesWaitForPane } : {}),
      });
      set({ broadcastEnabled: false, composeBarOpen: false });
    },
    filesReady(tabId) {
      set({ tabs: get().tabs.map((t) => (t.id === tabId && t.filesWaitForPane ? { ...t, filesWaitForPane: false } : t)) });
    },
    openTmux(source, sourceSessionId, tmuxId, name) {
      const clean = tmuxDisplayName(name, tmuxId);
      const tmuxAttachment: TmuxAttachment = { sourceSessionId, tmuxId };
      const leaf: PaneLeaf = { ...source, paneId: uuid(), title: `tmux · ${clean}`, tmuxAttachment };
      // The host's colour, as its own tabs have it; an unsaved connection's otherwise.
      const colorTag = useHosts.getState().hosts.find((h) => h.id === source.hostId)?.colorTag ?? QUICK_SSH_COLOR;
      addTab({ id: uuid(), title: `tmux · ${clean}`, kind: "ssh", hostId: source.hostId, quickConfig: source.quickConfig, colorTag, viewMode: "terminal", splitTree: leaf, activePaneId: leaf.paneId, terminalOpened: true });
    },
    splitActive(direction) {
      const tab = get().tabs.find((t) => t.id === get().activeTabId);
      if (!tab?.splitTree || !tab.activePaneId) return null;
      const src = findLeaf(tab.splitTree, tab.activePaneId);
      if (!src) return null;
      const leaf: PaneLeaf = { ...src, paneId: uuid(), tmuxAttachment: null };
      const tree = splitPane(tab.splitTree, src.paneId, leaf, direction, uuid);
      if (!roomFor(tab, tree)) return "noRoomToSplit";
      set({ tabs: get().tabs.map((t) => (t.id === tab.id ? { ...t, splitTree: tree, activePaneId: leaf.paneId } : t)) });
      return null;
    },
    closePane(tabId, paneId) {
      const tab = get().tabs.find((t) => t.id === tabId);
      if (!tab?.splitTree) return;
      const tree = removePane(tab.splitTree, paneId);
      if (!tree) {
        get().closeTab(tabId);
        return;
      }
      const active = tab.activePaneId === paneId ? leaves(tree)[0].paneId : tab.activePaneId;
      set({ tabs: get().tabs.map((t) => (t.id === tabId ? { ...t, splitTree: tree, activePaneId: active } : t)) });
    },
    closeTab(tabId) {
      const { tabs, activeTabId, panes } = get();
      const tab = tabs.find((t) => t.id === tabId);
      if (!tab) return;
      // Mounted panes close their own sessions on unmount; this catches any left behind.
      for (const leaf of leaves(tab.splitTree)) {
        const sid = panes[leaf.paneId]?.sessionId;
        if (sid) void api.closeSession(sid).catch(() => {});
      }
      // Its docked files views go with it (their connections end with them, fileConnections.ts).
      const rest = tabs.filter((t) => t.id !== tabId && t.ownerTabId !== tabId);
      const strip = rest.filter(inStrip);
      const nextActive = activeTabId === tabId ? (strip.length ? strip[strip.length - 1].id : null) : activeTabId;
      const broadcastEnabled = get().broadcastEnabled && anyTerminalPane(rest);
      set({ tabs: rest, activeTabId: nextActive, broadcastEnabled, composeBarOpen: broadcastEnabled && get().composeBarOpen });
    },
    closeActive() {
      const tab = get().tabs.find((x) => x.id === get().activeTabId);
      if (!tab) return;
      // A files view keeps its panes hidden: the key closes what the user sees, the tab.
      if (tab.splitTree && tab.activePaneId && tab.viewMode !== "files") get().closePane(tab.id, tab.activePaneId);
      else get().closeTab(tab.id);
    },
    dockTab(sourceTabId, target) {
      const plan = planDock(get().tabs, get().panes, sourceTabId, target, uuid, roomFor);
      if ("refused" in plan) return plan.refused;
      set({ tabs: plan.tabs, activeTabId: target.tabId });
      return null;
    },
    dockRefusal(sourceTabId, target) {
      const plan = planDock(get().tabs, get().panes, sourceTabId, target, uuid, roomFor);
      return "refused" in plan ? plan.refused : null;
    },
    selectFileTab(tabId, fileTabId) {
      const ok = fileTabId === null || get().tabs.some((t) => t.id === fileTabId && t.ownerTabId === tabId);
      if (!ok) return;
      set({ tabs: get().tabs.map((t) => (t.id === tabId ? { ...t, selectedFileTabId: fileTabId ?? undefined } : t)) });
    },
    updateTree(tabId, fn) {
      set({ tabs: get().tabs.map((t) => (t.id === tabId && t.splitTree ? { ...t, splitTree: fn(t.splitTree) } : t)) });
    },
    applyLayout(tabId, preset) {
      const tab = get().tabs.find((t) => t.id === tabId);
      if (!tab?.splitTree) return;
      get().updateTree(tabId, (tree) => applyPreset(tree, preset, tab.activePaneId, uuid));
    },
    setPaneRuntime(paneId, rt) {
      const panes = { ...get().panes };
      if (rt) panes[paneId] = rt;
      else delete panes[paneId];
      set({ panes });
    },
    // The broadcast bar follows the toggle: it opens with synchronized input and
    // closes with it, so it never sends to every pane once input is no longer shared.
    setBroadcast(enabled) {
      if (enabled && !anyTerminalPane(get().tabs)) return;
      set({ broadcastEnabled: enabled, composeBarOpen: enabled });
    },
    setBroadcastScope(broadcastScope) {
      set({ broadcastScope });
    },
    setBroadcastSelection(broadcastSelectedPaneIds) {
      set({ broadcastSelectedPaneIds });
    },
    setComposeBarOpen(open) {
      set({ composeBarOpen: open && get().broadcastEnabled });
    },
  };
});

// A change of language retitles what the window named; names given by hosts and users stay.
usePrefs.subscribe((s, prev) => {
  if (s.t === prev.t) return;
  const { tabs } = useWorkspace.getState();
  const next = retitled(tabs);
  if (next !== tabs) useWorkspace.setState({ tabs: next });
});

// Live terminals by pane id, for tools that read a pane's buffer or hand it text.

export interface TerminalHandle {
  /** Buffer rows with wrapped rows joined, oldest first; `limit` counts from the end. */
  logicalLines(limit: number): { text: string; row: number }[];
  scrollToRow(row: number): void;
  /** The last rows of output for the assistant. */
  recentOutput(): string;
  /** Hands a command to the pane; false when the pane refuses it. */
  insertCommand(p: { text: string; run: boolean; sessionId: string; pauseSync: boolean }): boolean;
}

const handles = new Map<string, TerminalHandle>();

export const terminalRegistry = {
  set(paneId: string, h: TerminalHandle) {
    handles.set(paneId, h);
  },
  delete(paneId: string) {
    handles.delete(paneId);
  },
  get(paneId: string): TerminalHandle | undefined {
    return handles.get(paneId);
  },
};
