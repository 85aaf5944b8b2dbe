import { Route } from "lucide-react";
import type { HostEntry } from "../../api/records";
import { hostRoute } from "../../lib/hosts";
import { useT } from "../../stores/prefs";
import { useWorkspace } from "../../stores/workspace";

/** A host in the tree: opens on a double click, picked with Ctrl+click, dragged into a folder. */
export function HostRow({ host: h, depth, order, live, canSelect, onPointerDown, onToggleSelected, onMenu }: {
  host: HostEntry;
  depth: number;
  /** Its place in the selection, or -1. */
  order: number;
  live: boolean;
  canSelect: boolean;
  onPointerDown: (e: React.PointerEvent) => void;
  onToggleSelected: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const t = useT();
  const route = hostRoute(h);
  return (
    <div
      data-host={h.label}
      data-selected={order >= 0 ? order + 1 : undefined}
      onPointerDown={onPointerDown}
      onClick={(e) => {
        if (!canSelect || !(e.ctrlKey || e.metaKey)) return;
        e.preventDefault();
        onToggleSelected();
      }}
      onDoubleClick={() => useWorkspace.getState().openHost(h)}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        // The menu gives the focus back here once it closes.
        e.currentTarget.focus({ preventScroll: true });
        onMenu(e.clientX, e.clientY);
      }}
      tabIndex={-1}
      style={{ paddingLeft: 10 + depth * 14 }}
      className={`group flex h-8 cursor-default items-center gap-2 rounded-md pr-2 outline-none focus-visible:ring-1 focus-visible:ring-sky-line ${order >= 0 ? "bg-sky-soft ring-1 ring-sky-line" : "hover:bg-hover"}`}
    >
      <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: h.colorTag }} />
      <div className="min-w-0 flex-1">
        <div className="truncate text-[12.5px] text-fg" title={h.label}>{h.label}</div>
      </div>
      {route && <Route size={12} className="shrink-0 text-fg-3" aria-label={t.sidebar.viaRoute(route)} />}
      {order >= 0 && <span className="shrink-0 text-[10.5px] font-semibold text-sky-fg">{order + 1}</span>}
      {live && <span title={t.sidebar.activeConnection} className="h-1.5 w-1.5 shrink-0 rounded-full bg-emerald-500 shadow-[0_0_6px_#34d399]" />}
      <span className="shrink-0 text-[10px] uppercase tracking-wide text-fg-3">{h.protocol}</span>
    </div>
  );
}
