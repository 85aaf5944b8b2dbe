// How small a pane may get. Every pane keeps room for its header (the title,
// Find and the pane menu) and a few lines of its terminal: a split or a dock
// that would leave a pane smaller is refused, and in the split view the file
// panel gives up part of its share before the panes go below it.
import { layoutTree, type PaneNode } from "./paneTree";
import { FILE_SHARE, clampFileShare } from "./tabDocking";

export interface Size {
  width: number;
  height: number;
}

/** The smallest slot of a pane (the pane and the gap around it), in CSS pixels. */
export const PANE_MIN: Size = { width: 230, height: 110 };

/**
 * What the workspace draws around a tab's panes (app/Workspace.tsx): the view
 * bar of an SSH tab, the row's padding on both sides, and the split view's
 * divider before the file panel.
 */
export const TAB_FRAME = { viewBar: 36, padding: 4, divider: 6 } as const;

/** The room the tree needs so that no pane gets less than the minimum. */
export function treeNeeds(node: PaneNode): Size {
  if (node.kind === "pane") return PANE_MIN;
  const a = treeNeeds(node.first);
  const b = treeNeeds(node.second);
  if (node.direction === "horizontal") return { width: Math.max(a.width / node.ratio, b.width / (1 - node.ratio)), height: Math.max(a.height, b.height) };
  return { width: Math.max(a.width, b.width), height: Math.max(a.height / node.ratio, b.height / (1 - node.ratio)) };
}

// Layout rounds to fractions of a pixel.
const SLACK = 0.5;

export const fitsIn = (node: PaneNode, room: Size) => {
  const need = treeNeeds(node);
  return need.width <= room.width + SLACK && need.height <= room.height + SLACK;
};

const slots = (node: PaneNode | undefined, room: Size) =>
  new Map(node ? layoutTree(node).panes.map((p) => [p.leaf.paneId, { width: p.rect.w * room.width, height: p.rect.h * room.height }]) : []);

/**
 * Whether `next`, a split or dock of `old`, leaves in `room` every pane it
 * adds or makes smaller at least the minimum. A pane already below it (a
 * divider dragged far to one side) blocks only changes that shrink it further,
 * not every change in the tab.
 */
export function changeFits(old: PaneNode | undefined, next: PaneNode, room: Size): boolean {
  const before = slots(old, room);
  const ok = (now: number, was: number | undefined, min: number) => now + SLACK >= min || (was !== undefined && now + 1e-6 >= was);
  return [...slots(next, room)].every(([id, s]) => ok(s.width, before.get(id)?.width, PANE_MIN.width) && ok(s.height, before.get(id)?.height, PANE_MIN.height));
}

/**
 * The most room a tab's panes can have in a workspace canvas of `canvas`:
 * under the view bar of an SSH tab (`viewBar`), beside the file panel
 * (`split`) with the panel at its smallest share.
 */
export function paneRoom(canvas: Size, split: boolean, viewBar: boolean): Size {
  const row = canvas.width - TAB_FRAME.padding;
  return {
    width: split ? (row - TAB_FRAME.divider) * (1 - FILE_SHARE.min) : row,
    height: canvas.height - (viewBar ? TAB_FRAME.viewBar : 0) - TAB_FRAME.padding,
  };
}

/**
 * The file panel's share in a row `rowWidth` wide (padding included) beside
 * panes that need `needWidth`: the chosen share, or less where the panes
 * would go below their minimum, never below the panel's own minimum.
 */
export function fileShareBeside(share: number, rowWidth: number, needWidth: number): number {
  const beside = rowWidth - TAB_FRAME.padding - TAB_FRAME.divider;
  if (!Number.isFinite(beside) || beside <= 0) return clampFileShare(share);
  // Whole hundredths, as the divider reports and moves it, rounded down so the panes keep their room.
  const most = Math.floor((1 - needWidth / beside) * 100) / 100;
  return clampFileShare(Math.min(share, most));
}
