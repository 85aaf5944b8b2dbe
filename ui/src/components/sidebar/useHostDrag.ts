import { useState } from "react";
import type { HostEntry } from "../../api/records";
import { usePointerDrag } from "../../lib/pointerDrag";

const DRAG_THRESHOLD = 6;

export type HostDrag = { host: HostEntry; x: number; y: number; over: string | null };

/** The folder row or the ungrouped list (`data-drop`) under the pointer. */
function dropTarget(ev: PointerEvent): HTMLElement | null | undefined {
  return (document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-drop]");
}

/** Drag to move a host into a folder: starts after the pointer travelled a few pixels; Escape drops nothing. */
export function useHostDrag(moveHost: (host: HostEntry, folderId: string | null) => void) {
  const [drag, setDrag] = useState<HostDrag | null>(null);
  const follow = usePointerDrag();
  const startPointer = (h: HostEntry, e: React.PointerEvent) => {
    if (e.button !== 0) return;
    follow(e, {
      threshold: DRAG_THRESHOLD,
      move: (ev) => setDrag({ host: h, x: ev.clientX, y: ev.clientY, over: dropTarget(ev)?.dataset.drop ?? null }),
      drop(ev) {
        const target = dropTarget(ev);
        setDrag(null);
        if (target?.dataset.drop) moveHost(h, target.dataset.drop === "root" ? null : target.dataset.drop);
      },
      cancel: () => setDrag(null),
    });
  };
  return { drag, startPointer };
}
