// Docking one terminal tab into another: the moved tab's panes join the
// receiving tab's pane tree beside one of its panes (or beside the whole
// tree), and what is left of the moved tab is its files view, docked in the
// receiving tab. Only tabs of live SSH panes take part: the panes keep their
// sessions, so a pane that is still connecting or a local shell has no place
// in a tab whose files view rides on an SSH connection.
import type { QuickConnectConfig } from "../api/records";
import { findLeaf, leaves, type PaneLeaf, type PaneNode } from "./paneTree";

export type DockSide = "left" | "right" | "top" | "bottom";

/** Where dropped panes go: beside one pane, or beside the whole tree when `paneId` is null. */
export interface DockTarget {
  tabId: string;
  paneId: string | null;
  side: DockSide;
}

/** `noRoom`: a pane of the receiving tab would go below its minimum size (lib/paneRoom.ts). */
export type DockRefusal = "sourceNotLive" | "targetNotLive" | "noTarget" | "noSource" | "noRoom";

/** What docking reads of a tab (the workspace's tab record has more). */
export interface DockTab {
  id: string;
  kind: "local" | "ssh" | "ftp";
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  viewMode: "terminal" | "split" | "files";
  splitTree?: PaneNode;
  activePaneId: string | null;
  terminalOpened: boolean;
  ownerTabId?: string;
  selectedFileTabId?: string;
  fileSshPaneId?: string;
}

export type LivePanes = Record<string, { sessionId: string | null; state: string }>;

/** A tab of the strip (not a files view docked in another tab). */
export const inStrip = (tab: { ownerTabId?: string }) => !tab.ownerTabId;

/** True when every pane of the tab is an SSH terminal with a live session. */
export function allLiveSsh(tab: DockTab, panes: LivePanes): boolean {
  if (!inStrip(tab) || tab.kind !== "ssh" || !tab.splitTree) return false;
  return leaves(tab.splitTree).every((l) => {
    const rt = panes[l.paneId];
    return l.protocol === "ssh" && rt?.state === "connected" && !!rt.sessionId;
  });
}

/** `tree` with `incoming` set beside the pane `paneId` (or beside the whole tree) on `side`, sharing its room equally. */
export function dockInto(tree: PaneNode, paneId: string | null, incoming: PaneNode, side: DockSide, newId: () => string): PaneNode {
  const direction = side === "left" || side === "right" ? "horizontal" : "vertical";
  const before = side === "left" || side === "top";
  const beside = (node: PaneNode): PaneNode => ({
    kind: "split", splitId: newId(), direction, ratio: 0.5, first: before ? incoming : node, second: before ? node : incoming,
  });
  if (paneId === null) return beside(tree);
  const place = (node: PaneNode): PaneNode => {
    if (node.kind === "pane") return node.paneId === paneId ? beside(node) : node;
    return { ...node, first: place(node.first), second: place(node.second) };
  };
  return place(tree);
}

const sameQuick = (a: QuickConnectConfig | null, b: QuickConnectConfig | null) =>
  !!a && !!b && a.protocol === b.protocol && a.host === b.host && a.port === b.port && a.username === b.username;

/** The pane whose connection the docked files view rides on: the tab's chosen one, else the first of its own host. */
function filePaneOf(tab: DockTab, moved: PaneLeaf[]): PaneLeaf {
  const chosen = tab.fileSshPaneId ? moved.find((l) => l.paneId === tab.fileSshPaneId) : undefined;
  const ownHost = moved.find((l) => (tab.hostId ? l.hostId === tab.hostId : sameQuick(l.quickConfig, tab.quickConfig)));
  return chosen ?? ownHost ?? moved[0];
}

/**
 * The tabs after docking `sourceId` at `target`, or why it cannot be done.
 * The receiving tab takes the panes (its active pane becomes the moved tab's
 * active one) and shows its terminals; the moved tab stays in the list as a
 * files view owned by the receiving tab, on the host of the pane it rides on;
 * files views docked in the moved tab move on with it. `fits` says whether
 * the receiving tab has room for a tree.
 */
export function planDock<T extends DockTab>(
  tabs: T[],
  panes: LivePanes,
  sourceId: string,
  target: DockTarget,
  newId: () => string,
  fits: (tab: T, tree: PaneNode) => boolean = () => true,
): { tabs: T[] } | { refused: DockRefusal } {
  const source = tabs.find((t) => t.id === sourceId && inStrip(t));
  const dest = tabs.find((t) => t.id === target.tabId && inStrip(t));
  if (!source || !dest || source === dest) return { refused: "noTarget" };
  if (!allLiveSsh(source, panes)) return { refused: "sourceNotLive" };
  if (!allLiveSsh(dest, panes)) return { refused: "targetNotLive" };
  if (target.paneId !== null && !findLeaf(dest.splitTree, target.paneId)) return { refused: "noTarget" };
  const moved = leaves(source.splitTree);
  const filePane = filePaneOf(source, moved);
  const tree = dockInto(dest.splitTree!, target.paneId, source.splitTree!, target.side, newId);
  if (!fits(dest, tree)) return { refused: "noRoom" };
  const active = source.activePaneId && findLeaf(source.splitTree, source.activePaneId) ? source.activePaneId : moved[0].paneId;
  const next = tabs.map((t): T => {
    if (t === dest) return { ...t, splitTree: tree, activePaneId: active, viewMode: t.viewMode === "files" ? "terminal" : t.viewMode, terminalOpened: true };
    if (t === source) {
      const ownHost = !!t.hostId || !!t.quickConfig;
      return {
        ...t,
        ownerTabId: dest.id,
        splitTree: undefined,
        activePaneId: null,
        viewMode: "files",
        selectedFileTabId: undefined,
        fileSshPaneId: filePane.paneId,
        // A tab of several hosts has no files host of its own: it takes its pane's.
        hostId: ownHost ? t.hostId : filePane.hostId,
        quickConfig: ownHost ? t.quickConfig : filePane.quickConfig,
      };
    }
    if (t.ownerTabId === source.id) return { ...t, ownerTabId: dest.id };
    return t;
  });
  return { tabs: next };
}

const KEY_SIDES: Record<string, DockSide> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "top", ArrowDown: "bottom" };

/**
 * Alt+Shift+arrow docks the active tab into its neighbour in the strip: the
 * nearest tab of live SSH panes before it, else the nearest after it; the
 * arrow names the side of that tab's whole tree the panes go to. Null only
 * for keys that are not docking keys: every arrow is answered, so none goes
 * on to a terminal.
 */
export function keyboardDock(tabs: DockTab[], panes: LivePanes, activeTabId: string | null, key: string): DockTarget | { refused: DockRefusal } | null {
  const side = KEY_SIDES[key];
  if (!side) return null;
  const strip = tabs.filter(inStrip);
  const i = strip.findIndex((t) => t.id === activeTabId);
  if (i < 0) return { refused: "noSource" };
  if (!allLiveSsh(strip[i], panes)) return { refused: "sourceNotLive" };
  const before = strip.slice(0, i).reverse();
  const after = strip.slice(i + 1);
  const dest = [...before, ...after].find((t) => allLiveSsh(t, panes));
  if (!dest) return { refused: "noTarget" };
  return { tabId: dest.id, paneId: null, side };
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where a drop at a point of the pane area would put the panes, and the part of the area they would take. */
export interface DropSpot {
  paneId: string | null;
  side: DockSide;
  rect: Box;
}

/** Within this many pixels of the area's edge a drop goes beside the whole tree. */
export const TREE_EDGE = 28;

function nearestSide(fx: number, fy: number): DockSide {
  const d: [DockSide, number][] = [["left", fx], ["right", 1 - fx], ["top", fy], ["bottom", 1 - fy]];
  return d.reduce((a, b) => (b[1] < a[1] ? b : a))[0];
}

function half(box: Box, side: DockSide): Box {
  if (side === "left") return { ...box, w: box.w / 2 };
  if (side === "right") return { ...box, x: box.x + box.w / 2, w: box.w / 2 };
  if (side === "top") return { ...box, h: box.h / 2 };
  return { ...box, y: box.y + box.h / 2, h: box.h / 2 };
}

/**
 * The drop spot at (x, y), in pixels of an area of `w` × `h` holding the
 * given pane boxes: near the area's edge, beside the whole tree; over a pane,
 * beside that pane on the side nearest the point. Null outside the area.
 */
export function dropSpotAt(x: number, y: number, w: number, h: number, panes: { paneId: string; box: Box }[]): DropSpot | null {
  if (x < 0 || y < 0 || x > w || y > h || w <= 0 || h <= 0) return null;
  const area = { x: 0, y: 0, w, h };
  const edgeX = Math.min(TREE_EDGE, w * 0.1);
  const edgeY = Math.min(TREE_EDGE, h * 0.1);
  if (x < edgeX || x > w - edgeX || y < edgeY || y > h - edgeY) {
    const side = nearestSide(x / w, y / h);
    return { paneId: null, side, rect: half(area, side) };
  }
  const hit = panes.find(({ box }) => x >= box.x && x <= box.x + box.w && y >= box.y && y <= box.y + box.h);
  if (!hit) return null;
  const side = nearestSide((x - hit.box.x) / hit.box.w, (y - hit.box.y) / hit.box.h);
  return { paneId: hit.paneId, side, rect: half(hit.box, side) };
}

/** The files views docked in `owner`, in the reading order of the panes they ride on (those on no pane of it last). */
export function dockedInPaneOrder<T extends DockTab>(owner: DockTab, docked: T[]): T[] {
  const order = leaves(owner.splitTree).map((l) => l.paneId);
  const place = (t: DockTab) => {
    const i = t.fileSshPaneId ? order.indexOf(t.fileSshPaneId) : -1;
    return i < 0 ? order.length : i;
  };
  return [...docked].sort((a, b) => place(a) - place(b));
}

/**
 * The titles of a list as it shows them: a title that several entries share
 * takes each one's number among them, "bravo (1)", "bravo (2)", so two files
 * views of one host can be told apart.
 */
export function distinctTitles(titles: string[]): string[] {
  const count = new Map<string, number>();
  for (const t of titles) count.set(t, (count.get(t) ?? 0) + 1);
  const seen = new Map<string, number>();
  return titles.map((t) => {
    if (count.get(t) === 1) return t;
    const n = (seen.get(t) ?? 0) + 1;
    seen.set(t, n);
    return `${t} (${n})`;
  });
}

/** The split view's file panel: its share of the width and how the divider moves it. */
export const FILE_SHARE = { initial: 0.56, min: 0.28, max: 0.75, step: 0.05 } as const;

export const clampFileShare = (share: number) => Math.min(FILE_SHARE.max, Math.max(FILE_SHARE.min, share));

/** The share after an arrow key on the divider (the panel sits on the right: left widens it), or null for other keys. */
export function fileShareAfterKey(share: number, key: string): number | null {
  const step = key === "ArrowLeft" ? FILE_SHARE.step : key === "ArrowRight" ? -FILE_SHARE.step : 0;
  if (step === 0) return null;
  return clampFileShare(Math.round((share + step) * 100) / 100);
}

/** The share that puts the divider at `x`, within a row from `left` that is `width` wide. */
export const fileShareAt = (x: number, left: number, width: number) => clampFileShare((left + width - x) / width);
