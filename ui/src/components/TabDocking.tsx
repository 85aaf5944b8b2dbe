// Docking a tab into another, as the user does it: dragging the tab from the
// strip onto a pane (a drop target shows where its panes will go), or
// Alt+Shift+arrow on the active tab; a refusal says why.
import { useCallback, useEffect, useRef, type RefObject } from "react";
import { keyboardDock, dropSpotAt } from "../lib/tabDocking";
import { layoutTree, type PaneNode } from "../lib/paneTree";
import { usePointerDrag } from "../lib/pointerDrag";
import { useT } from "../stores/prefs";
import { anyDialogOpen, useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { registerDropArea, useTabDrag, type Refusal } from "../stores/tabDrag";

/** A press must travel this far before it drags the tab. */
const DRAG_START_PX = 6;
/** Held over another tab of the strip this long, a drag shows that tab, so its panes can take the drop. */
const SHOW_TAB_AFTER_MS = 450;
const NOTICE_MS = 4000;

let dragJustEnded = false;

/** True for the click that ends a drag: it should not also choose the tab. */
export const clickEndsDrag = () => dragJustEnded;

const tabUnder = (x: number, y: number) =>
  [...document.querySelectorAll<HTMLElement>("[data-tab]")].find((el) => {
    const r = el.getBoundingClientRect();
    return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  })?.dataset.tab ?? null;

/** The press on a tab of the strip: past a few pixels it drags the tab; Escape or a drop elsewhere leaves everything as it was. */
export function useTabPress(): (e: React.PointerEvent, tabId: string) => void {
  const follow = usePointerDrag();
  return useCallback((e: React.PointerEvent, tabId: string) => {
    if (e.button !== 0) return;
    let over: string | null = null;
    let showTimer: ReturnType<typeof setTimeout> | undefined;
    follow(e, {
      threshold: DRAG_START_PX,
      start: (at) => useTabDrag.getState().begin(tabId, at.clientX, at.clientY),
      move(ev) {
        useTabDrag.getState().move(ev.clientX, ev.clientY);
        const now = tabUnder(ev.clientX, ev.clientY);
        if (now === over) return;
        over = now;
        clearTimeout(showTimer);
        if (now && now !== tabId && now !== useWorkspace.getState().activeTabId) {
          showTimer = setTimeout(() => useWorkspace.getState().setActiveTab(now), SHOW_TAB_AFTER_MS);
        }
      },
      drop: () => useTabDrag.getState().end(true),
      cancel: () => useTabDrag.getState().end(false),
      end(dragged) {
        clearTimeout(showTimer);
        if (!dragged) return;
        // The release's click, if any, comes in the same task as the release.
        dragJustEnded = true;
        setTimeout(() => (dragJustEnded = false), 0);
      },
    });
  }, [follow]);
}

export function refusalText(t: ReturnType<typeof useT>, refusal: Refusal, title: string): string {
  if (refusal === "noTarget" || refusal === "noRoomToSplit" || refusal === "noSource") return t.tabDocking[refusal];
  return t.tabDocking[refusal](title);
}

/** Alt+Shift+arrow docks the active tab into its neighbour (lib/tabDocking.ts says which). */
function useDockKeys() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.altKey || !e.shiftKey || e.ctrlKey || e.metaKey) return;
      const ws = useWorkspace.getState();
      const plan = keyboardDock(ws.tabs, ws.panes, ws.activeTabId, e.key);
      if (!plan) return;
      const ui = useUi.getState();
      if (anyDialogOpen(ui) || ui.pendingLaunches.length > 0) {
        // A dialog keeps its own keys, and nothing docks behind it; but a panel beside the
        // terminals (AI, terminal log) leaves them focusable, and no docking key reaches a shell.
        if (e.target instanceof Element && e.target.closest(".xterm")) {
          e.preventDefault();
          e.stopPropagation();
        }
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      const source = ws.activeTabId;
      if ("refused" in plan) {
        useTabDrag.getState().refuse(plan.refused, source);
        return;
      }
      const refused = ws.dockTab(source!, plan);
      if (refused) useTabDrag.getState().refuse(refused, refused === "targetNotLive" ? plan.tabId : source);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}

const NOTICE_TONES = {
  accepted: "border-sky-line bg-sky-notice text-sky-fg",
  refused: "border-rose-line bg-rose-notice text-rose-fg",
} as const;

/** The opaque surface that docking's words sit on, wherever they float over the terminals: a refusal's in rose, a drop target's that takes the tab in the accent. */
function NoticeBox({ tone, className, ...rest }: { tone: keyof typeof NOTICE_TONES } & React.HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={`rounded-md border px-3 py-2 text-[12.5px] ${NOTICE_TONES[tone]} ${className ?? ""}`} />;
}

/** Over the whole window while a tab is dragged: the tab under the pointer, and the notice of a refusal. */
export function TabDockLayer() {
  const t = useT();
  useDockKeys();
  const drag = useTabDrag((s) => s.drag);
  const notice = useTabDrag((s) => s.notice);
  const clearNotice = useTabDrag((s) => s.clearNotice);
  const dragged = useWorkspace((s) => (drag ? s.tabs.find((x) => x.id === drag.sourceTabId) : undefined));

  useEffect(() => {
    if (!notice) return;
    const id = setTimeout(clearNotice, NOTICE_MS);
    return () => clearTimeout(id);
  }, [notice, clearNotice]);

  return (
    <>
      {drag && (
        // Terminals under the pointer take no part in the drag (no selection, no mouse reports).
        <div className="fixed inset-0 z-[65] cursor-grabbing" data-testid="tab-drag-shield" />
      )}
      {/* Over a drop target the target itself names the tab, or says why it would refuse it; anywhere else a drop does nothing, so there is nothing to refuse. */}
      {drag && dragged && !drag.spot && (
        <div
          data-testid="tab-drag-ghost"
          className="pointer-events-none fixed z-[70] flex max-w-[240px] items-center gap-2 rounded-md border border-line bg-elevated px-2.5 py-1 text-[12.5px] text-fg shadow-lg"
          style={{ left: drag.x + 14, top: drag.y + 10 }}
        >
          <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: dragged.colorTag }} />
          <span className="truncate">{dragged.title}</span>
        </div>
      )}
      {notice && (
        <NoticeBox
          tone="refused"
          role="alert"
          data-testid="dock-notice"
          className="fixed left-1/2 top-14 z-[70] max-w-[min(560px,90vw)] -translate-x-1/2"
        >
          {refusalText(t, notice.refusal, notice.title)}
        </NoticeBox>
      )}
    </>
  );
}

/**
 * The drop target over a shown tab's pane area: it tells the drag where a drop
 * would put the panes and shows that part of the area, or why it would be refused.
 */
export function DockOverlay({ tabId, node, area, visible }: { tabId: string; node: PaneNode; area: RefObject<HTMLDivElement | null>; visible: boolean }) {
  const t = useT();
  const tree = useRef(node);
  tree.current = node;
  const drag = useTabDrag((s) => s.drag);
  const dragged = useWorkspace((s) => (drag ? s.tabs.find((x) => x.id === drag.sourceTabId) : undefined));
  const title = useWorkspace((s) => s.tabs.find((x) => x.id === tabId)?.title ?? "");

  useEffect(() => {
    if (!visible) return;
    return registerDropArea(tabId, (x, y) => {
      const el = area.current;
      if (!el) return null;
      const r = el.getBoundingClientRect();
      const boxes = layoutTree(tree.current).panes.map(({ leaf, rect }) => ({
        paneId: leaf.paneId,
        box: { x: rect.x * r.width, y: rect.y * r.height, w: rect.w * r.width, h: rect.h * r.height },
      }));
      return dropSpotAt(x - r.left, y - r.top, r.width, r.height, boxes);
    });
  }, [tabId, area, visible]);

  const spot = drag?.spot;
  if (!visible || !spot || spot.tabId !== tabId || !dragged) return null;
  const { rect, refused } = spot;
  return (
    <div
      data-testid="dock-target"
      data-side={spot.side}
      data-pane={spot.paneId ?? ""}
      data-refused={refused ?? undefined}
      className={`pointer-events-none absolute z-20 flex flex-col items-center justify-center gap-1 rounded-lg border-2 p-3 text-center ${refused ? "border-rose-line bg-rose-soft" : "border-sky-line bg-sky-soft"}`}
      style={{ left: rect.x, top: rect.y, width: rect.w, height: rect.h }}
    >
      {/* The tint still shows the spot; the words sit on the notices' opaque surface, readable over a busy terminal. */}
      {refused ? (
        <NoticeBox tone="refused" className="max-w-full font-medium shadow-lg">
          {refusalText(t, refused, refused === "targetNotLive" ? title : dragged.title)}
        </NoticeBox>
      ) : (
        <NoticeBox tone="accepted" className="flex max-w-full flex-col items-center gap-0.5 shadow-lg">
          <span className="max-w-full truncate text-[13px] font-semibold">{t.tabDocking.dropHere(dragged.title)}</span>
          <span className="text-[11.5px] opacity-80">{spot.paneId ? t.tabDocking.besidePane : t.tabDocking.besideTab}</span>
        </NoticeBox>
      )}
    </div>
  );
}
