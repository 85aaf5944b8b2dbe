import { usePointerDrag } from "../../lib/pointerDrag";

/** The sidebar's right edge: dragged, it sets the width; let go, the width is kept; Escape puts it back. */
export function Divider({ ratio, onRatio }: { ratio: number; onRatio: (r: number, persist: boolean) => void }) {
  const follow = usePointerDrag();
  const onDown = (e: React.PointerEvent) => {
    e.preventDefault();
    const before = ratio;
    follow(e, {
      move: (ev) => onRatio(ev.clientX / window.innerWidth, false),
      drop: (ev) => onRatio(ev.clientX / window.innerWidth, true),
      cancel: () => onRatio(before, false),
    });
  };
  return <div onPointerDown={onDown} className="absolute -right-1 top-0 z-10 h-full w-2 cursor-col-resize hover:bg-sky-soft" />;
}
