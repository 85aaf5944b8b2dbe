import { FolderPlus, Plus, Upload } from "lucide-react";
import { hasFeature } from "../../lib/buildFeatures";
import { useT } from "../../stores/prefs";
import { useUi } from "../../stores/ui";
import { Button } from "../ui";

/** The buttons below the tree: a new host, a new folder, the SSH config import. */
export function LibraryActions({ onNewFolder, onImport }: { onNewFolder: () => void; onImport: () => void }) {
  const t = useT();
  const openEditor = useUi((s) => s.openEditor);
  return (
    <div className="flex items-center gap-1 border-t border-line-subtle p-2">
      {/* At the narrowest sidebar the label gives way, so the icon buttons stay inside. */}
      <Button variant="primary" data-testid="sidebar-new-host" className="min-w-0 flex-1 !shrink !gap-1 !px-2" onClick={() => openEditor({ mode: "new", host: null, profile: null, folderId: null })}>
        <Plus size={14} className="shrink-0" />
        <span className="truncate">{t.sidebar.newHost}</span>
      </Button>
      {/* Narrow icon buttons: at the sidebar's 220 px the label beside them is read whole. */}
      <Button title={t.sidebar.newFolder} aria-label={t.sidebar.newFolder} className="!px-1.5" onClick={onNewFolder}>
        <FolderPlus size={14} />
      </Button>
      <Button
        title={hasFeature("importSshConfig") ? t.sidebar.importConfig : `${t.sidebar.importConfig} — ${t.chrome.comingLater}`}
        aria-label={t.sidebar.importConfig}
        disabled={!hasFeature("importSshConfig")}
        className="!px-1.5"
        onClick={onImport}
      >
        <Upload size={14} />
      </Button>
    </div>
  );
}
