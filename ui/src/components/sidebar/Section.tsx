import type { ReactNode } from "react";

/** A titled group of the tree: pinned, folders, ungrouped. */
export function Section({ title, icon, children }: { title: string; icon?: ReactNode; children: ReactNode }) {
  return (
    <div className="mb-2">
      <div className="flex items-center gap-1.5 px-2 pb-1 pt-2 text-[10.5px] font-semibold uppercase tracking-wider text-fg-3">
        {icon}
        {title}
      </div>
      {children}
    </div>
  );
}
