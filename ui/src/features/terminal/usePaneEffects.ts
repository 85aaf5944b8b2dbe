// Smaller duties of a pane: redrawing when its tab shows again, focus, log
// markers, and counting its dialogs as open for the global shortcuts.
import { useEffect, type RefObject } from "react";
import type { IDisposable } from "@xterm/xterm";
import { classifyLogLine } from "../../lib/terminalText";
import { dialogInTheWay } from "./usePaneSession";
import type { Xterm } from "./useXterm";

const MARK_REFRESH_MS = 600;
const MAX_MARKS = 180;

/**
 * A hidden tab's terminals keep their buffers but not their drawing: a GPU
 * canvas comes back blank, and an unchanged size fits to nothing new. So every
 * terminal of a tab that shows again is fitted and redrawn, once laid out.
 */
export function useRepaintWhenShown(xterm: RefObject<Xterm | null>, visible: boolean) {
  useEffect(() => {
    if (!visible) return;
    const id = requestAnimationFrame(() => xterm.current?.repaint());
    return () => cancelAnimationFrame(id);
  }, [xterm, visible]);
}

export function useFocusWhenActive(xterm: RefObject<Xterm | null>, visible: boolean, active: boolean) {
  useEffect(() => {
    if (visible && active && !dialogInTheWay()) xterm.current?.term.focus();
  }, [xterm, visible, active]);
}

/** Error and warning rows of the viewport get a mark in the gutter beside them. */
export function useLogMarkers(xterm: RefObject<Xterm | null>, visible: boolean, on: boolean) {
  useEffect(() => {
    const term = xterm.current?.term;
    if (!term || !visible || !on) return;
    let marks: IDisposable[] = [];
    const clear = () => {
      marks.forEach((m) => m.dispose());
      marks = [];
    };
    const refresh = () => {
      clear();
      const buf = term.buffer.active;
      const cursorAbs = buf.baseY + buf.cursorY;
      const end = Math.min(buf.length, buf.viewportY + term.rows);
      for (let y = buf.viewportY; y < end && marks.length < MAX_MARKS; y++) {
        const level = classifyLogLine(buf.getLine(y)?.translateToString(true) ?? "");
        if (!level) continue;
        const marker = term.registerMarker(y - cursorAbs);
        if (!marker) continue;
        const deco = term.registerDecoration({ marker, x: 0, width: 1, layer: "top" });
        deco?.onRender((el) => {
          el.classList.add("log-mark", level === "error" ? "log-mark-error" : "log-mark-warning");
        });
        marks.push(marker);
      }
    };
    refresh();
    const id = setInterval(refresh, MARK_REFRESH_MS);
    return () => {
      clearInterval(id);
      clear();
    };
  }, [xterm, visible, on]);
}

