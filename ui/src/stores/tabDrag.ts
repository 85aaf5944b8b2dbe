// A tab dragged out of the strip: where the pointer is, where a drop there
// would dock it, and the notice that says why a docking (or a split) was refused.
import { create } from "zustand";
import type { DockRefusal, DropSpot } from "../lib/tabDocking";
import type { HostEntry } from "../api/records";
import { useWorkspace, type SplitRefusal } from "./workspace";

export interface TabDrag {
  sourceTabId: string;
  x: number;
  y: number;
  /** The spot in the shown tab's pane area under the pointer, and why a drop there would be refused. */
  spot: (DropSpot & { tabId: string; refused: DockRefusal | null }) | null;
}

/** What the notice can say no to: a docking, or a split. */
export type Refusal = DockRefusal | SplitRefusal;

export interface DockNotice {
  refusal: Refusal;
  /** The title of the tab the refusal names. */
  title: string;
  at: number;
}

/** A pane area's spot at a point of the window, registered by the shown tab. */
type DropArea = (clientX: number, clientY: number) => DropSpot | null;

interface TabDragState {
  drag: TabDrag | null;
  notice: DockNotice | null;
  begin(sourceTabId: string, x: number, y: number): void;
  move(x: number, y: number): void;
  /** Ends the drag: docks at the spot when `drop` is set and the spot takes it. */
  end(drop: boolean): void;
  refuse(refusal: Refusal, tabId: string | null): void;
  clearNotice(): void;
}

const areas = new Map<string, DropArea>();

export function registerDropArea(tabId: string, area: DropArea): () => void {
  areas.set(tabId, area);
  return () => {
    if (areas.get(tabId) === area) areas.delete(tabId);
  };
}

const titleOf = (tabId: string | null) => useWorkspace.getState().tabs.find((t) => t.id === tabId)?.title ?? "";

export const useTabDrag = create<TabDragState>((set, get) => ({
  drag: null,
  notice: null,

  begin(sourceTabId, x, y) {
    set({ drag: { sourceTabId, x, y, spot: null } });
    get().move(x, y);
  },
  move(x, y) {
    const drag = get().drag;
    if (!drag) return;
    const shown = useWorkspace.getState().activeTabId;
    // A tab cannot dock into itself: its own panes are no target.
    const found = shown && shown !== drag.sourceTabId ? areas.get(shown)?.(x, y) ?? null : null;
    const at = found && shown ? { ...found, tabId: shown } : null;
    const spot = at && { ...at, refused: useWorkspace.getState().dockRefusal(drag.sourceTabId, at) };
    set({ drag: { ...drag, x, y, spot } });
  },
  end(drop) {
    const drag = get().drag;
    set({ drag: null });
    if (!drop || !drag?.spot) return;
    const { tabId, paneId, side } = drag.spot;
    const refused = useWorkspace.getState().dockTab(drag.sourceTabId, { tabId, paneId, side });
    if (refused) get().refuse(refused, refused === "targetNotLive" ? tabId : drag.sourceTabId);
  },
  refuse(refusal, tabId) {
    set({ notice: { refusal, title: titleOf(tabId), at: Date.now() } });
  },
  clearNotice() {
    set({ notice: null });
  },
}));

/** Splits the active pane, or says why not. */
export function splitActivePane(direction: "horizontal" | "vertical") {
  const ws = useWorkspace.getState();
  const refused = ws.splitActive(direction);
  if (refused) useTabDrag.getState().refuse(refused, ws.activeTabId);
}

/** Puts the host into a new pane beside the active one, or says why not. */
export function addHostToSplit(host: HostEntry) {
  const ws = useWorkspace.getState();
  const refused = ws.addToSplit(host);
  if (refused) useTabDrag.getState().refuse(refused, ws.activeTabId);
}
