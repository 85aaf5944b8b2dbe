import { Pin, Search, Server, X } from "lucide-react";
import type { HostEntry } from "../../api/records";
import { usePrefs, useT } from "../../stores/prefs";
import { ContextMenu, IconButton } from "../ui";
import { Divider } from "./Divider";
import { FolderNameDialog } from "./FolderNameDialog";
import { FolderNode, type FolderTree } from "./FolderNode";
import { HostRow } from "./HostRow";
import { LaunchLinkDialog } from "./LaunchLinkDialog";
import { LibraryActions } from "./LibraryActions";
import { Section } from "./Section";
import { SelectionBar } from "./SelectionBar";
import { useHostDrag } from "./useHostDrag";
import { useSidebar } from "./useSidebar";
import { useSidebarMenus } from "./useSidebarMenus";

export function Sidebar({ width }: { width: number }) {
  const t = useT();
  const sidebarRatio = usePrefs((s) => s.sidebarRatio);
  const setSidebarRatio = usePrefs((s) => s.setSidebarRatio);
  const m = useSidebar();
  const menus = useSidebarMenus(m);
  const { drag, startPointer } = useHostDrag(m.moveHost);
  const { hosts, folders, visible, search, protocolFilter, selection } = m;

  const hostRow = (h: HostEntry, depth: number, keyPrefix = "") => (
    <HostRow
      key={keyPrefix + h.id}
      host={h}
      depth={depth}
      order={selection.indexOf(h.id)}
      live={m.liveHostIds.has(h.id)}
      canSelect={m.canSelect}
      onPointerDown={(e) => startPointer(h, e)}
      onToggleSelected={() => m.toggleSelected(h.id)}
      onMenu={(x, y) => menus.openHostMenu(h, x, y)}
    />
  );
  const tree: FolderTree = {
    hosts, folders, visible, search, collapsed: m.collapsed, dropOver: drag?.over ?? null,
    onToggle: m.toggleFolder, onMenu: menus.folderMenu, hostRow,
  };

  const known = new Set(folders.map((f) => f.id));
  const pinnedHosts = m.pinned.map((id) => visible.find((h) => h.id === id)).filter((h): h is HostEntry => !!h);
  const ungrouped = visible.filter((h) => !h.folderId || !known.has(h.folderId));
  const topFolders = folders.filter((f) => !f.parentId || !known.has(f.parentId));

  return (
    <aside style={{ width }} className="relative flex shrink-0 flex-col border-r border-line-subtle bg-side">
      <div
        className="min-h-0 flex-1 overflow-y-auto px-2 py-2"
        onContextMenu={(e) => {
          e.preventDefault();
          menus.emptyMenu(e.clientX, e.clientY);
        }}
      >
        {search.trim() && (
          <div role="status" className="mb-1 flex items-center gap-1.5 rounded-md border border-sky-line bg-sky-soft py-0.5 pl-2 pr-0.5 text-[11.5px] text-sky-fg">
            <Search size={12} className="shrink-0" />
            <span className="min-w-0 flex-1 truncate" title={search}>{t.sidebar.filteredBy(search)}</span>
            <IconButton label={t.titleBar.clearSearch} className="!h-5 !w-5 shrink-0" onClick={() => m.library.setSearch("")}>
              <X size={12} />
            </IconButton>
          </div>
        )}
        {/* Chosen in the host overview, which a tab hides: the sidebar says it is narrowed. */}
        {protocolFilter !== "all" && (
          <div role="status" data-testid="sidebar-protocol-filter" className="mb-1 flex items-center gap-1.5 rounded-md border border-sky-line bg-sky-soft py-0.5 pl-2 pr-0.5 text-[11.5px] text-sky-fg">
            <Server size={12} className="shrink-0" />
            <span className="min-w-0 flex-1 truncate">{protocolFilter === "ssh" ? t.hostOverview.ssh : t.hostOverview.ftp}</span>
            <IconButton label={t.hostOverview.clearFilters} className="!h-5 !w-5 shrink-0" onClick={() => m.library.setProtocolFilter("all")}>
              <X size={12} />
            </IconButton>
          </div>
        )}
        {pinnedHosts.length > 0 && (
          <Section title={t.sidebar.pinned} icon={<Pin size={11} />}>
            {pinnedHosts.map((h) => hostRow(h, 0, "pin-"))}
          </Section>
        )}
        {topFolders.length > 0 && (
          <Section title={t.sidebar.folders}>{topFolders.map((f) => <FolderNode key={f.id} folder={f} depth={0} seen={new Set()} tree={tree} />)}</Section>
        )}
        <div data-drop="root" className={`rounded-md ${drag?.over === "root" ? "bg-active ring-1 ring-sky-line" : ""}`}>
          <Section title={t.sidebar.ungrouped} icon={<Server size={11} />}>
            {ungrouped.map((h) => hostRow(h, 0))}
            {drag && <div className="px-3 py-2 text-[11px] text-fg-3">{t.sidebar.dropToRoot}</div>}
          </Section>
        </div>
        {m.loaded && hosts.length === 0 && <div className="px-3 py-6 text-center text-[12px] text-fg-3">{t.sidebar.noHosts}</div>}
        {hosts.length > 0 && visible.length === 0 && <div className="px-3 py-6 text-center text-[12px] text-fg-3">{t.sidebar.noMatches}</div>}
      </div>
      {selection.length > 0 && <SelectionBar count={selection.length} onWorkspace={m.newWorkspace} onClear={m.clearSelection} />}
      <LibraryActions onNewFolder={() => m.newFolder(null)} onImport={() => void m.importConfig()} />
      {m.notice && (
        <div role="status" className="selectable absolute inset-x-2 bottom-14 rounded-md border border-line bg-elevated px-3 py-2 text-[12px] text-fg-2 shadow-lg">
          {m.notice}
        </div>
      )}
      <Divider ratio={sidebarRatio} onRatio={setSidebarRatio} />
      {drag && (
        <div style={{ left: drag.x + 10, top: drag.y + 8 }} className="pointer-events-none fixed z-50 rounded-md border border-sky-line bg-elevated px-2.5 py-1 text-[12px] shadow-lg">
          {drag.host.label}
        </div>
      )}
      {menus.menu && <ContextMenu x={menus.menu.x} y={menus.menu.y} items={menus.menu.items} onClose={menus.closeMenu} />}
      {m.nameDialog && <FolderNameDialog dialog={m.nameDialog} onDone={m.closeNameDialog} onError={m.say} />}
      {m.linkDialog && <LaunchLinkDialog link={m.linkDialog} onClose={m.closeLink} />}
    </aside>
  );
}
