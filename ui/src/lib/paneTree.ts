// The pane tree of a terminal tab: leaves are panes, inner nodes are splits.
import type { QuickConnectConfig, TmuxAttachment } from "../api/records";

/** Titles the window itself gives (as opposed to a host's or a user's name): texts of the current language. */
export type DefaultTitle = "localShell";

export interface PaneLeaf {
  kind: "pane";
  paneId: string;
  title: string;
  /** Set when `title` is a default title: it follows a change of language. */
  defaultTitle?: DefaultTitle;
  subtitle: string;
  protocol: "local" | "ssh";
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  tmuxAttachment: TmuxAttachment | null;
}

export interface PaneSplit {
  kind: "split";
  splitId: string;
  direction: "horizontal" | "vertical";
  ratio: number;
  first: PaneNode;
  second: PaneNode;
}

export type PaneNode = PaneLeaf | PaneSplit;
export type LayoutPreset = "grid" | "columns" | "rows" | "mainLeft" | "mainTop";

export const clampRatio = (r: number) => Math.min(0.85, Math.max(0.15, r));

export function leaves(node: PaneNode | undefined): PaneLeaf[] {
  if (!node) return [];
  return node.kind === "pane" ? [node] : [...leaves(node.first), ...leaves(node.second)];
}

/** The tree with `fn` applied to every leaf; untouched leaves keep their identity. */
export function mapLeaves(node: PaneNode, fn: (leaf: PaneLeaf) => PaneLeaf): PaneNode {
  if (node.kind === "pane") return fn(node);
  const first = mapLeaves(node.first, fn);
  const second = mapLeaves(node.second, fn);
  return first === node.first && second === node.second ? node : { ...node, first, second };
}

export function findLeaf(node: PaneNode | undefined, paneId: string): PaneLeaf | undefined {
  return leaves(node).find((l) => l.paneId === paneId);
}

export function splitPane(
  node: PaneNode,
  paneId: string,
  fresh: PaneLeaf,
  direction: "horizontal" | "vertical",
  newId: () => string,
): PaneNode {
  if (node.kind === "pane") {
    if (node.paneId !== paneId) return node;
    return { kind: "split", splitId: newId(), direction, ratio: 0.5, first: node, second: fresh };
  }
  return { ...node, first: splitPane(node.first, paneId, fresh, direction, newId), second: splitPane(node.second, paneId, fresh, direction, newId) };
}

/** Removes a pane; the parent split collapses into the sibling. Undefined when nothing remains. */
export function removePane(node: PaneNode, paneId: string): PaneNode | undefined {
  if (node.kind === "pane") return node.paneId === paneId ? undefined : node;
  const first = removePane(node.first, paneId);
  const second = removePane(node.second, paneId);
  if (!first) return second;
  if (!second) return first;
  return { ...node, first, second };
}

export function setRatio(node: PaneNode, splitId: string, ratio: number): PaneNode {
  if (node.kind === "pane") return node;
  if (node.splitId === splitId) return { ...node, ratio: clampRatio(ratio) };
  return { ...node, first: setRatio(node.first, splitId, ratio), second: setRatio(node.second, splitId, ratio) };
}

function chain(items: PaneLeaf[], direction: "horizontal" | "vertical", newId: () => string): PaneNode {
  if (items.length === 1) return items[0];
  const [head, ...rest] = items;
  // Equal shares: the first child gets 1/n of the space.
  return { kind: "split", splitId: newId(), direction, ratio: clampRatio(1 / items.length), first: head, second: chain(rest, direction, newId) };
}

function balanced(items: PaneLeaf[], direction: "horizontal" | "vertical", newId: () => string): PaneNode {
  if (items.length === 1) return items[0];
  const half = Math.ceil(items.length / 2);
  const next = direction === "horizontal" ? "vertical" : "horizontal";
  return {
    kind: "split",
    splitId: newId(),
    direction,
    ratio: clampRatio(half / items.length),
    first: balanced(items.slice(0, half), next, newId),
    second: balanced(items.slice(half), next, newId),
  };
}

export function buildGrid(items: PaneLeaf[], newId: () => string): PaneNode {
  return balanced(items, "horizontal", newId);
}

export function applyPreset(node: PaneNode, preset: LayoutPreset, activePaneId: string | null, newId: () => string): PaneNode {
  const all = leaves(node);
  if (all.length < 2) return node;
  if (preset === "grid") return balanced(all, "horizontal", newId);
  if (preset === "columns") return chain(all, "horizontal", newId);
  if (preset === "rows") return chain(all, "vertical", newId);
  const main = all.find((l) => l.paneId === activePaneId) ?? all[0];
  const others = all.filter((l) => l !== main);
  const mainLeft = preset === "mainLeft";
  return {
    kind: "split",
    splitId: newId(),
    direction: mainLeft ? "horizontal" : "vertical",
    ratio: 0.62,
    first: main,
    second: chain(others, mainLeft ? "vertical" : "horizontal", newId),
  };
}

/** Moves a pane one place earlier (-1) or later (+1) in reading order, keeping the tree's shape. */
export function movePane(node: PaneNode, paneId: string, delta: -1 | 1): PaneNode {
  const order = leaves(node);
  const i = order.findIndex((l) => l.paneId === paneId);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= order.length) return node;
  const swapped = [...order];
  [swapped[i], swapped[j]] = [swapped[j], swapped[i]];
  let k = 0;
  const refill = (n: PaneNode): PaneNode => (n.kind === "pane" ? swapped[k++] : { ...n, first: refill(n.first), second: refill(n.second) });
  return refill(node);
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface PaneLayout {
  panes: { leaf: PaneLeaf; rect: Rect }[];
  dividers: { splitId: string; direction: "horizontal" | "vertical"; rect: Rect; parent: Rect }[];
}

/**
 * Rectangles (fractions of the tab area) for every pane and divider. Panes are
 * rendered flat by id so that reshaping the tree never remounts a terminal.
 */
export function layoutTree(node: PaneNode, rect: Rect = { x: 0, y: 0, w: 1, h: 1 }, out: PaneLayout = { panes: [], dividers: [] }): PaneLayout {
  if (node.kind === "pane") {
    out.panes.push({ leaf: node, rect });
    return out;
  }
  if (node.direction === "horizontal") {
    const w1 = rect.w * node.ratio;
    layoutTree(node.first, { ...rect, w: w1 }, out);
    layoutTree(node.second, { ...rect, x: rect.x + w1, w: rect.w - w1 }, out);
    out.dividers.push({ splitId: node.splitId, direction: "horizontal", rect: { x: rect.x + w1, y: rect.y, w: 0, h: rect.h }, parent: rect });
  } else {
    const h1 = rect.h * node.ratio;
    layoutTree(node.first, { ...rect, h: h1 }, out);
    layoutTree(node.second, { ...rect, y: rect.y + h1, h: rect.h - h1 }, out);
    out.dividers.push({ splitId: node.splitId, direction: "vertical", rect: { x: rect.x, y: rect.y + h1, w: rect.w, h: 0 }, parent: rect });
  }
  return out;
}
