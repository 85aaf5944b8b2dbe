import { useState } from "react";
import type { HostEntry } from "../../api/records";

const DRAG_THRESHOLD = 6;

export type HostDrag = { host: HostEntry; x: number; y: number; over: string | null };

/** The folder row or the ungrouped list (`data-drop`) under the pointer. */
function dropTarget(ev: PointerEvent): HTMLElement | null | undefined {
  return (document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-drop]");
}

/** Drag to move a host into a folder: starts after the pointer travelled a few pixels. */
export function useHostDrag(moveHost: (host: HostEntry, folderId: string | null) => void) {
  const [drag, setDrag] = useState<HostDrag | null>(null);
  const startPointer = (h: HostEntry, e: React.PointerEvent) => {
    if (e.button !== 0) return;
    const sx = e.clientX;
    const sy = e.clientY;
    let dragging = false;
    const move = (ev: PointerEvent) => {
      if (!dragging && Math.hypot(ev.clientX - sx, ev.clientY - sy) >= DRAG_THRESHOLD) dragging = true;
      if (!dragging) return;
      setDrag({ host: h, x: ev.clientX, y: ev.clientY, over: dropTarget(ev)?.dataset.drop ?? null });
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (!dragging) return;
      const target = dropTarget(ev);
      setDrag(null);
      if (target?.dataset.drop) moveHost(h, target.dataset.drop === "root" ? null : target.dataset.drop);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return { drag, startPointer };
}
