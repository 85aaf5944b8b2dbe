// A tab dragged out of the strip: where the pointer is, where a drop there
// would dock it, and the notice that says why a docking was refused.
import { create } from "zustand";
import { allLiveSsh, type DockRefusal, type DropSpot } from "../lib/tabDocking";
import { useWorkspace } from "./workspace";

export interface TabDrag {
  sourceTabId: string;
  x: number;
  y: number;
  /** The spot in the shown tab's pane area under the pointer. */
  spot: (DropSpot & { tabId: string }) | null;
  /** Why a drop on that spot would be refused. */
  refused: DockRefusal | null;
}

export interface DockNotice {
  refusal: DockRefusal;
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
  refuse(refusal: DockRefusal, tabId: string | null): void;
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

/** Why docking `sourceTabId` into `tabId` would be refused, or null. */
export function refusalFor(sourceTabId: string, tabId: string): DockRefusal | null {
  const { tabs, panes } = useWorkspace.getState();
  const source = tabs.find((t) => t.id === sourceTabId);
  const dest = tabs.find((t) => t.id === tabId);
  if (!source || !dest) return "noTarget";
  if (!allLiveSsh(source, panes)) return "sourceNotLive";
  if (!allLiveSsh(dest, panes)) return "targetNotLive";
  return null;
}

export const useTabDrag = create<TabDragState>((set, get) => ({
  drag: null,
  notice: null,

  begin(sourceTabId, x, y) {
    set({ drag: { sourceTabId, x, y, spot: null, refused: null } });
    get().move(x, y);
  },
  move(x, y) {
    const drag = get().drag;
    if (!drag) return;
    const shown = useWorkspace.getState().activeTabId;
    // A tab cannot dock into itself: its own panes are no target.
    const found = shown && shown !== drag.sourceTabId ? areas.get(shown)?.(x, y) ?? null : null;
    const spot = found && shown ? { ...found, tabId: shown } : null;
    set({ drag: { ...drag, x, y, spot, refused: spot ? refusalFor(drag.sourceTabId, spot.tabId) : null } });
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
