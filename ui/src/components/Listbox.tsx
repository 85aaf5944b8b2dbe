// A choice from a list, drawn by the page. The web view hands a native
// <select> to GTK, whose pop-up comes up in the desktop's light theme over our
// dark one; this one is ours in either theme. The focus stays on the button
// (a select-only combobox): arrows, Home, End and a typed letter move through
// the options, Enter or Space takes one, Escape and Tab close the list.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Check, ChevronDown } from "lucide-react";
import { useShownDialog } from "../stores/ui";

export interface ListOption<T extends string> {
  value: T;
  label: string;
}

const GAP = 4;
const MARGIN = 8;

export function Listbox<T extends string>(p: {
  value: T;
  options: ListOption<T>[];
  onChange: (value: T) => void;
  /** The name read out for the control when no visible label is tied to it. */
  label?: string;
  className?: string;
  testId?: string;
  invalid?: boolean;
  describedBy?: string;
  /** Shown when `value` is none of the options. */
  placeholder?: ReactNode;
}) {
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<{ left: number; width: number; top?: number; bottom?: number; maxHeight: number } | null>(null);
  const chosen = p.options.findIndex((o) => o.value === p.value);
  // An open list is a small dialog: Escape is its own, and global shortcuts wait.
  useShownDialog("dialog", open);

  const show = (at: number) => {
    setActive(Math.max(0, at));
    setOpen(true);
    button.current?.focus({ preventScroll: true });
  };
  const take = (i: number) => {
    const o = p.options[i];
    setOpen(false);
    button.current?.focus({ preventScroll: true });
    if (o && o.value !== p.value) p.onChange(o.value);
  };

  // Below the button, or above it when the window has more room there.
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const below = window.innerHeight - r.bottom - GAP - MARGIN;
    const above = r.top - GAP - MARGIN;
    const width = Math.max(r.width, 160);
    const left = Math.max(MARGIN, Math.min(r.left, window.innerWidth - width - MARGIN));
    if (below >= Math.min(240, above)) setPlace({ left, width, top: r.bottom + GAP, maxHeight: Math.min(320, below) });
    else setPlace({ left, width, bottom: window.innerHeight - r.top + GAP, maxHeight: Math.min(320, above) });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [open, active, place]);

  // The list closes when the pointer goes elsewhere or the window moves under it.
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!list.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    const away = () => setOpen(false);
    window.addEventListener("mousedown", down, true);
    window.addEventListener("resize", away);
    window.addEventListener("blur", away);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("resize", away);
      window.removeEventListener("blur", away);
    };
  }, [open]);

  // Keys reach the list ahead of anything else while it is open (Escape closes the list, not
  // the dialog or the assistant around it), and while its button has the focus.
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e) => {
    const n = p.options.length;
    if (n === 0 || (!open && document.activeElement !== button.current)) return;
    if (open && ["ArrowDown", "ArrowUp", "Home", "End", "Enter", " ", "Escape"].includes(e.key)) e.stopPropagation();
    const move = (i: number) => {
      e.preventDefault();
      if (open) setActive(Math.max(0, Math.min(n - 1, i)));
      else show(Math.max(0, Math.min(n - 1, i)));
    };
    if (e.key === "ArrowDown") move(open ? active + 1 : chosen < 0 ? 0 : chosen);
    else if (e.key === "ArrowUp") move(open ? active - 1 : chosen < 0 ? 0 : chosen);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(n - 1);
    else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      if (open) take(active);
      else show(chosen);
    } else if (e.key === "Escape" && open) {
      e.preventDefault();
      setOpen(false);
    } else if (e.key === "Tab" && open) {
      setOpen(false);
    } else if (e.key.length === 1 && /\S/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      // The next option after the current one that starts with the typed letter.
      const from = open ? active : chosen;
      const letter = e.key.toLowerCase();
      for (let k = 1; k <= n; k++) {
        const i = (Math.max(from, 0) + k) % n;
        if (p.options[i].label.toLowerCase().startsWith(letter)) {
          e.preventDefault();
          // As a closed native list does: the value changes in place.
          if (open) setActive(i);
          else p.onChange(p.options[i].value);
          break;
        }
      }
    }
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const listId = `${id}-list`;
  const optionId = (i: number) => `${id}-option-${i}`;
  return (
    <>
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? optionId(active) : undefined}
        aria-label={p.label}
        aria-invalid={p.invalid || undefined}
        aria-describedby={p.describedBy}
        data-testid={p.testId}
        data-value={p.value}
        onClick={() => (open ? setOpen(false) : show(chosen))}
        className={`field flex items-center gap-2 text-left ${p.className ?? ""}`}
      >
        <span className="min-w-0 flex-1 truncate">{chosen >= 0 ? p.options[chosen].label : p.placeholder}</span>
        <ChevronDown size={13} className="shrink-0 text-fg-3" aria-hidden />
      </button>
      {open &&
        place &&
        createPortal(
          <div
            ref={list}
            id={listId}
            role="listbox"
            data-testid="listbox-popup"
            aria-label={p.label}
            style={{ left: place.left, top: place.top, bottom: place.bottom, width: place.width, maxHeight: place.maxHeight, boxShadow: "var(--qorv-shadow)" }}
            className="fixed z-[70] overflow-y-auto rounded-lg border border-line bg-modal p-1 text-[12.5px]"
            // The button keeps the focus while the list is used with the pointer.
            onMouseDown={(e) => e.preventDefault()}
          >
            {p.options.map((o, i) => (
              <div
                key={o.value}
                id={optionId(i)}
                role="option"
                aria-selected={i === chosen}
                data-index={i}
                data-value={o.value}
                onMouseEnter={() => setActive(i)}
                onClick={() => take(i)}
                className={`flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 ${i === active ? "bg-hover text-fg" : "text-fg-2"}`}
              >
                <span className="flex w-3.5 shrink-0 justify-center">{i === chosen && <Check size={13} className="text-sky-fg" />}</span>
                <span className="min-w-0 flex-1 truncate" title={o.label}>{o.label}</span>
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
