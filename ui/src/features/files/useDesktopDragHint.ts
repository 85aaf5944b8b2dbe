import { useEffect } from "react";
import { carriesFiles, dropHandlerAt, type DropHandler } from "../../lib/desktopDrop";

/**
 * Whether a desktop drag hovers where a drop would come to the view (`take`,
 * its drop handler): over the view, or while it is shown over a part of the
 * window that takes no drops itself. Each step of a drag fires
 * dragover at whatever is under the pointer, after the enter and leave of that
 * step: the last dragover says where the drag is. A leave that no dragover
 * follows left the page. Counting enters and leaves instead went wrong when
 * WebKit named the formats only after the first enter.
 */
export function useDesktopDragHint(take: DropHandler, setOver: (over: boolean) => void) {
  useEffect(() => {
    let left: ReturnType<typeof setTimeout> | undefined;
    const at = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      clearTimeout(left);
      setOver(dropHandlerAt(e.target instanceof Element ? e.target : null) === take);
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      clearTimeout(left);
      left = setTimeout(() => setOver(false), 120);
    };
    const end = () => {
      clearTimeout(left);
      setOver(false);
    };
    const on: [string, (e: DragEvent) => void][] = [["dragenter", at], ["dragover", at], ["dragleave", leave], ["drop", end], ["dragend", end]];
    for (const [type, f] of on) document.addEventListener(type, f as EventListener, true);
    return () => {
      clearTimeout(left);
      for (const [type, f] of on) document.removeEventListener(type, f as EventListener, true);
    };
  }, [take, setOver]);
}
