// One way to follow a press of the pointer until it is let go, for every drag
// of the page (tabs, hosts, dividers). Past a few pixels (or at once) the
// press is a drag; a release drops it; Escape during the drag, a cancelled
// pointer, or its owner going away end it without a drop. The listeners sit
// in the capture phase, so nothing under the pointer (a terminal, a list that
// stops its events) keeps the moves or the release from the drag.
import { useCallback, useEffect, useRef } from "react";

export interface Point {
  clientX: number;
  clientY: number;
}

export interface DragSteps {
  /** The press must travel this many pixels before it drags; 0 (the default) drags from the press on. */
  threshold?: number;
  /** The drag began: at the press, or at the move that passed the threshold. */
  start?(at: Point): void;
  /** The pointer moved during the drag (also on the move that started it). */
  move?(ev: PointerEvent): void;
  /** Let go during the drag. */
  drop?(ev: PointerEvent): void;
  /** Escape, a cancelled pointer or `stop` ended the drag: nothing is dropped. */
  cancel?(): void;
  /** The press is over, whichever way; `dragged` tells whether it became a drag. */
  end?(dragged: boolean): void;
}

/** Follows the press at `press`; the answer stops following it (a cancel, when it drags). */
export function followPointer(press: Point, steps: DragSteps): () => void {
  const threshold = steps.threshold ?? 0;
  let dragging = false;
  let over = false;
  const finish = (release: PointerEvent | null) => {
    if (over) return;
    over = true;
    window.removeEventListener("pointermove", move, true);
    window.removeEventListener("pointerup", up, true);
    window.removeEventListener("pointercancel", cancel, true);
    window.removeEventListener("keydown", key, true);
    if (dragging) {
      if (release) steps.drop?.(release);
      else steps.cancel?.();
    }
    steps.end?.(dragging);
  };
  const move = (ev: PointerEvent) => {
    if (!dragging) {
      if (Math.hypot(ev.clientX - press.clientX, ev.clientY - press.clientY) < threshold) return;
      dragging = true;
      steps.start?.(ev);
    }
    steps.move?.(ev);
  };
  const up = (ev: PointerEvent) => finish(ev);
  const cancel = () => finish(null);
  // Before the drag begins, Escape belongs to whatever has the keyboard.
  const key = (ev: KeyboardEvent) => {
    if (ev.key !== "Escape" || !dragging) return;
    ev.preventDefault();
    ev.stopPropagation();
    finish(null);
  };
  window.addEventListener("pointermove", move, true);
  window.addEventListener("pointerup", up, true);
  window.addEventListener("pointercancel", cancel, true);
  window.addEventListener("keydown", key, true);
  if (threshold <= 0) {
    dragging = true;
    steps.start?.(press);
  }
  return cancel;
}

/**
 * `followPointer` for a component: one press at a time, and a press still
 * followed when the component goes away is cancelled with it.
 */
export function usePointerDrag(): (press: Point, steps: DragSteps) => void {
  const stop = useRef<(() => void) | null>(null);
  useEffect(() => () => stop.current?.(), []);
  return useCallback((press: Point, steps: DragSteps) => {
    stop.current?.();
    const current = followPointer(press, {
      ...steps,
      end(dragged) {
        if (stop.current === current) stop.current = null;
        steps.end?.(dragged);
      },
    });
    stop.current = current;
  }, []);
}
