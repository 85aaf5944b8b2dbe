import { ArrowLeft, Columns3, LayoutGrid, PanelLeft, PanelTop, Rows3 } from "lucide-react";
import type { LayoutPreset } from "../lib/paneTree";
import { leaves } from "../lib/paneTree";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { Modal } from "../components/ui";

export default function SplitLayoutsPanel() {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  const tabs = useWorkspace((s) => s.tabs);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const applyLayout = useWorkspace((s) => s.applyLayout);
  const tab = tabs.find((x) => x.id === activeTabId && x.splitTree);
  const count = leaves(tab?.splitTree).length;
  const presets: { id: LayoutPreset; label: string; icon: React.ReactNode }[] = [
    { id: "grid", label: t.splitLayouts.grid, icon: <LayoutGrid size={22} /> },
    { id: "columns", label: t.splitLayouts.columns, icon: <Columns3 size={22} /> },
    { id: "rows", label: t.splitLayouts.rows, icon: <Rows3 size={22} /> },
    { id: "mainLeft", label: t.splitLayouts.mainLeft, icon: <PanelLeft size={22} /> },
    { id: "mainTop", label: t.splitLayouts.mainTop, icon: <PanelTop size={22} /> },
  ];
  return (
    <Modal title={t.splitLayouts.title} icon={<ArrowLeft size={15} className="text-fg-3" />} onClose={() => setPanel(null)} width={520}>
      {!tab || count < 2 ? (
        <p className="text-fg-2">{t.splitLayouts.noPanes}</p>
      ) : (
        <div className="grid grid-cols-5 gap-2">
          {presets.map((p) => (
            <button
              key={p.id}
              type="button"
              onClick={() => {
                applyLayout(tab.id, p.id);
                setPanel(null);
              }}
              className="flex flex-col items-center gap-2 rounded-lg border border-line bg-pane px-2 py-4 text-[12px] text-fg-2 hover:border-sky-line hover:text-fg"
            >
              {p.icon}
              {p.label}
            </button>
          ))}
        </div>
      )}
    </Modal>
  );
}
