import { LayoutPanelLeft, X } from "lucide-react";
import { useT } from "../../stores/prefs";
import { Button, IconButton } from "../ui";

/** The hosts picked for a new workspace: their count, the workspace, and a way to let them go. */
export function SelectionBar({ count, onWorkspace, onClear }: { count: number; onWorkspace: () => void; onClear: () => void }) {
  const t = useT();
  return (
    <div data-testid="sidebar-selection" className="flex items-center gap-1 border-t border-line-subtle px-2 pt-2">
      <Button data-testid="selection-workspace" title={t.sidebar.selected(count)} className="min-w-0 flex-1 !shrink !px-2.5" onClick={onWorkspace}>
        <LayoutPanelLeft size={14} className="shrink-0" />
        <span className="truncate">{t.sidebar.newWorkspace(count)}</span>
      </Button>
      <IconButton label={t.sidebar.clearSelection} onClick={onClear}>
        <X size={14} />
      </IconButton>
    </div>
  );
}
