/** The sidebar's right edge: dragged, it sets the width; let go, the width is kept. */
export function Divider({ onRatio }: { onRatio: (r: number, persist: boolean) => void }) {
  const onDown = (e: React.PointerEvent) => {
    e.preventDefault();
    const move = (ev: PointerEvent) => onRatio(ev.clientX / window.innerWidth, false);
    const up = (ev: PointerEvent) => {
      onRatio(ev.clientX / window.innerWidth, true);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return <div onPointerDown={onDown} className="absolute -right-1 top-0 z-10 h-full w-2 cursor-col-resize hover:bg-sky-soft" />;
}
