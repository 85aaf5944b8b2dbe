import { ListChecks } from "lucide-react";
import type { SideKind } from "../../lib/fileSource";
import { useT } from "../../stores/prefs";
import { isFinal, useTransfers } from "../../stores/transfers";

/** Below the sides: which side has its turn when they take turns, the local side's switch, the transfers. */
export function FilesFooter(p: {
  tabId: string;
  /** Set when the sides take turns: the one in front. */
  front: SideKind | null;
  onFront(side: SideKind): void;
  /** Shown where the local side is not always there (the split view). */
  localSwitch: { on: boolean; set(on: boolean): void } | null;
  panelOpen: boolean;
  onPanel(open: boolean): void;
}) {
  const t = useT();
  const taskCount = useTransfers((s) => s.tasks.filter((x) => x.tabId === p.tabId && !isFinal(x.status)).length);
  return (
    <div className="flex h-8 shrink-0 items-center justify-end gap-3 whitespace-nowrap border-t border-line-subtle px-3 text-[12px] text-fg-3">
      {p.front && (
        <div className="mr-auto flex items-center gap-0.5 rounded-md border border-line p-0.5" role="group">
          {(["local", "remote"] as const).map((k) => (
            <button
              key={k}
              type="button"
              aria-pressed={p.front === k}
              onClick={() => p.onFront(k)}
              data-testid={`side-toggle-${k}`}
              className={`h-5 rounded px-2 ${p.front === k ? "bg-elevated text-fg" : "hover:text-fg-2"}`}
            >
              {t.files[k]}
            </button>
          ))}
        </div>
      )}
      {p.localSwitch && (
        <label className="flex items-center gap-1.5">
          <input type="checkbox" checked={p.localSwitch.on} onChange={(e) => p.localSwitch?.set(e.target.checked)} data-testid="show-local" />
          {t.files.local}
        </label>
      )}
      <button type="button" className="flex items-center gap-1.5 hover:text-fg-2" onClick={() => p.onPanel(!p.panelOpen)} data-testid="transfers-toggle">
        <ListChecks size={13} />
        {t.files.transfers}
        {taskCount > 0 && <span className="rounded bg-sky-soft px-1.5 text-sky-fg">{taskCount}</span>}
      </button>
    </div>
  );
}
