import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type ComponentProps, type ReactNode } from "react";
import { X } from "lucide-react";
import { useT } from "../stores/prefs";
import { useShownDialog, type DialogKind } from "../stores/ui";
import { DROP_TARGET, NO_DROP } from "../lib/desktopDrop";

type Variant = "primary" | "ghost" | "danger" | "subtle";

export function Button({ variant = "subtle", className = "", ...rest }: ComponentProps<"button"> & { variant?: Variant }) {
  const styles: Record<Variant, string> = {
    primary: "bg-accent text-on-accent hover:bg-accent-hover border-transparent font-medium",
    ghost: "bg-transparent text-fg-2 hover:bg-hover hover:text-fg border-transparent",
    danger: "bg-rose-soft text-rose-fg border-rose-line hover:brightness-125",
    subtle: "bg-elevated text-fg border-line hover:border-line-strong",
  };
  return (
    <button
      type="button"
      className={`inline-flex shrink-0 items-center justify-center gap-1.5 whitespace-nowrap rounded-lg border px-3 py-1.5 text-[13px] transition-colors disabled:cursor-not-allowed disabled:opacity-45 ${styles[variant]} ${className}`}
      {...rest}
    />
  );
}

export function IconButton({ label, className = "", active = false, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { label: string; active?: boolean }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      className={`inline-flex h-7 w-7 items-center justify-center rounded-md text-fg-2 transition-colors hover:bg-hover hover:text-fg disabled:opacity-40 ${active ? "bg-active text-sky-fg" : ""} ${className}`}
      {...rest}
    />
  );
}

/** Keeps Tab focus inside `root` and closes on Escape when allowed. */
function useDialogFocus(root: React.RefObject<HTMLDivElement | null>, onEscape: (() => void) | null) {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    if (!el.contains(document.activeElement)) {
      const first = el.querySelector<HTMLElement>("[data-autofocus]") ?? el.querySelector<HTMLElement>("input,button,select,textarea");
      first?.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && onEscape) {
        e.preventDefault();
        e.stopPropagation();
        onEscape();
      } else if (e.key === "Tab") {
        const items = [...el.querySelectorAll<HTMLElement>("input,button,select,textarea,[tabindex]")].filter(
          (n) => !n.hasAttribute("disabled") && n.tabIndex >= 0,
        );
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    // A focused button that turns disabled while it works drops focus to the
    // page's body; Escape there still belongs to the topmost dialog.
    const onStrayEscape = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !onEscape || e.target !== document.body) return;
      const dialogs = document.querySelectorAll("[role=dialog]");
      if (dialogs[dialogs.length - 1] !== el) return;
      e.preventDefault();
      onEscape();
    };
    el.addEventListener("keydown", onKey);
    document.addEventListener("keydown", onStrayEscape);
    return () => {
      el.removeEventListener("keydown", onKey);
      document.removeEventListener("keydown", onStrayEscape);
    };
  }, [root, onEscape]);
}

/** False inside a hidden tab: a dialog there cannot be seen, so it holds nothing up until its tab shows. */
export const DialogsShown = createContext(true);

export function Modal({
  kind = "dialog",
  title,
  icon,
  onClose,
  children,
  footer,
  width = 480,
  tone = "default",
}: {
  kind?: DialogKind;
  title: ReactNode;
  icon?: ReactNode;
  onClose: (() => void) | null;
  children: ReactNode;
  footer?: ReactNode;
  width?: number;
  tone?: "default" | "danger";
}) {
  const ref = useRef<HTMLDivElement>(null);
  const closeLabel = useT().chrome.close;
  useDialogFocus(ref, onClose);
  useShownDialog(kind, useContext(DialogsShown));
  return (
    <div {...{ [DROP_TARGET]: NO_DROP }} className="fixed inset-0 z-50 flex items-center justify-center bg-overlay p-6 backdrop-blur-[2px]">
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        style={{ width, boxShadow: "var(--qorv-shadow)" }}
        className={`flex max-h-full flex-col overflow-hidden rounded-xl border bg-modal ${tone === "danger" ? "border-rose-line" : "border-line"}`}
      >
        <div className={`flex items-center gap-2.5 border-b px-5 py-3.5 ${tone === "danger" ? "border-rose-line bg-rose-soft" : "border-line-subtle"}`}>
          {icon}
          <h2 className={`flex-1 text-[14px] font-semibold ${tone === "danger" ? "text-rose-fg" : "text-fg"}`}>{title}</h2>
          {onClose && (
            <IconButton label={closeLabel} onClick={onClose}>
              <X size={15} />
            </IconButton>
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-auto px-5 py-4">{children}</div>
        {footer && <div className="flex items-center justify-end gap-2 border-t border-line-subtle px-5 py-3">{footer}</div>}
      </div>
    </div>
  );
}

export interface MenuItem {
  label: string;
  icon?: ReactNode;
  onSelect?: () => void;
  disabled?: boolean;
  danger?: boolean;
  /** Keeps the menu open (two-click delete). */
  keepOpen?: boolean;
  separator?: boolean;
  hint?: string;
  /** A name for tests that holds in every language. */
  testId?: string;
}

/**
 * A menu at a point. It takes the focus (arrow keys move it) and gives it back
 * to whoever had it when it opened, unless an action moved it on: a choice that
 * only changes something (Pin, a language) must not leave the focus on nothing.
 */
export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x, y });
  const [opener] = useState(() => document.activeElement as HTMLElement | null);
  useLayoutEffect(() => {
    const menu = ref.current;
    menu?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus({ preventScroll: true });
    return () => {
      const at = document.activeElement;
      const lost = !at || at === document.body || !at.isConnected || !!menu?.contains(at);
      if (lost && opener && opener !== document.body && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, [opener]);
  const onMenuKey = (e: React.KeyboardEvent) => {
    const all = [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    const next = e.key === "ArrowDown" ? (at + 1) % all.length
      : e.key === "ArrowUp" ? (at - 1 + all.length) % all.length
      : e.key === "Home" ? 0 : e.key === "End" ? all.length - 1 : -1;
    if (next < 0) return;
    e.preventDefault();
    all[next].focus();
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({ x: Math.max(6, Math.min(x, window.innerWidth - r.width - 6)), y: Math.max(6, Math.min(y, window.innerHeight - r.height - 6)) });
  }, [x, y]);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);
  return (
    <div
      ref={ref}
      role="menu"
      onKeyDown={onMenuKey}
      style={{ left: pos.x, top: pos.y, boxShadow: "var(--qorv-shadow)" }}
      // A long menu (a folder for every "Move to") scrolls inside the window.
      className="fixed z-[60] max-h-[calc(100vh-12px)] min-w-[210px] overflow-y-auto rounded-lg border border-line bg-modal p-1"
    >
      {items.map((it, i) =>
        it.separator ? (
          <div key={i} className="my-1 h-px bg-line-subtle" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            data-testid={it.testId}
            disabled={it.disabled}
            title={it.hint}
            onClick={() => {
              it.onSelect?.();
              if (!it.keepOpen) onClose();
            }}
            className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[13px] outline-none disabled:opacity-40 ${it.danger ? "text-rose-fg hover:bg-rose-soft focus-visible:bg-rose-soft" : "text-fg hover:bg-hover focus-visible:bg-hover"}`}
          >
            <span className="flex w-4 justify-center text-fg-3">{it.icon}</span>
            <span className="flex-1">{it.label}</span>
          </button>
        ),
      )}
    </div>
  );
}

/** A captioned form field; `error` is shown beside the field, whose input marks itself `aria-invalid`. */
export function Field({ label, children, hint, error, errorId }: { label: string; children: ReactNode; hint?: string; error?: string; errorId?: string }) {
  return (
    <label className="block">
      <span className="mb-1 block text-[12px] font-medium text-fg-2">{label}</span>
      {children}
      {error && (
        <span id={errorId} role="alert" className="mt-1 block text-[11.5px] text-rose-fg">
          {error}
        </span>
      )}
      {hint && !error && <span className="mt-1 block text-[11px] text-fg-3">{hint}</span>}
    </label>
  );
}

/** The app's own confirmation, in place of the web view's native one. */
export function ConfirmDialog(p: {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
  tone?: "default" | "danger";
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <Modal
      title={p.title}
      tone={p.tone}
      onClose={p.onCancel}
      width={420}
      footer={
        <>
          <Button variant="ghost" data-autofocus onClick={p.onCancel}>{p.cancelLabel}</Button>
          <Button variant={p.tone === "danger" ? "danger" : "primary"} onClick={p.onConfirm}>{p.confirmLabel}</Button>
        </>
      }
    >
      <p className="text-[12.5px] leading-relaxed text-fg-2">{p.message}</p>
    </Modal>
  );
}

export function Segmented<T extends string>({ value, options, onChange, className = "" }: { value: T; options: { value: T; label: string; disabled?: boolean; hint?: string }[]; onChange: (v: T) => void; className?: string }) {
  return (
    <div className={`inline-flex rounded-lg border border-line bg-input p-0.5 ${className}`}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          disabled={o.disabled}
          title={o.disabled ? o.hint : undefined}
          onClick={() => onChange(o.value)}
          className={`whitespace-nowrap rounded-md px-2.5 py-1 text-[12px] disabled:opacity-40 ${value === o.value ? "bg-elevated text-fg shadow-sm" : "text-fg-3 hover:text-fg-2"}`}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Notice({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div role="status" className="selectable rounded-md border border-line bg-elevated px-3 py-2 text-[12px] text-fg-2">
      {text}
    </div>
  );
}

export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
