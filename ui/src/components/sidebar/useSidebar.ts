import { useCallback, useMemo, useRef, useState } from "react";
import type { FolderEntry, HostEntry } from "../../api/records";
import { matchesProtocol, matchesSearch } from "../../lib/hosts";
import { errorText } from "../../lib/errors";
import { leaves } from "../../lib/paneTree";
import { hasFeature } from "../../lib/buildFeatures";
import { useHosts } from "../../stores/hosts";
import { usePrefs, useT } from "../../stores/prefs";
import { useUi } from "../../stores/ui";
import { useFileConns } from "../../stores/fileConnections";
import { useWorkspace, type PaneRuntime, type Tab } from "../../stores/workspace";
import type { NameDialog } from "./FolderNameDialog";

const NOTICE_MS = 2600;

export type SidebarModel = ReturnType<typeof useSidebar>;

/** The sidebar's state and the library actions its rows, menus and buttons share. */
export function useSidebar() {
  const t = useT();
  const hosts = useHosts((s) => s.hosts);
  const folders = useHosts((s) => s.folders);
  const search = useHosts((s) => s.search);
  const protocolFilter = useHosts((s) => s.protocolFilter);
  const loaded = useHosts((s) => s.loaded);
  const library = useHosts.getState();
  const pinned = usePrefs((s) => s.pinned);
  // Only the set of hosts with a live session: layout changes and output leave the sidebar alone.
  const liveKey = useWorkspace((s) => liveHostKey(s.tabs, s.panes));
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  const [nameDialog, setNameDialog] = useState<NameDialog | null>(null);
  const [linkDialog, setLinkDialog] = useState<string | null>(null);
  // Hosts picked with Ctrl+click for a new workspace, in the order picked.
  const [picked, setPicked] = useState<string[]>([]);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const say = useCallback((text: string) => {
    setNotice(text);
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  }, []);

  const canSelect = hasFeature("workspaces");
  // A deleted host leaves the selection; one hidden by the search stays picked.
  const selection = useMemo(() => picked.filter((id) => hosts.some((h) => h.id === id)), [picked, hosts]);
  const toggleSelected = (id: string) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  const clearSelection = () => setPicked([]);
  const newWorkspace = () => {
    useUi.getState().newWorkspaceFrom(selection);
    setPicked([]);
  };

  const visible = useMemo(
    () => hosts.filter((h) => matchesProtocol(h, protocolFilter) && matchesSearch(h, folders, search)),
    [hosts, folders, search, protocolFilter],
  );

  // Tabs whose files view is connected count too.
  const fileTabsKey = useFileConns((s) => Object.keys(s.conns).filter((id) => s.conns[id].status === "connected").sort().join("\n"));
  const liveHostIds = useMemo(() => {
    const ids = new Set(liveKey ? liveKey.split("\n") : []);
    for (const tabId of fileTabsKey ? fileTabsKey.split("\n") : []) {
      const hostId = useWorkspace.getState().tabs.find((t) => t.id === tabId)?.hostId;
      if (hostId) ids.add(hostId);
    }
    return ids;
  }, [liveKey, fileTabsKey]);

  const run = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (e) {
      say(errorText(e));
    }
  };

  const importConfig = () =>
    run(async () => {
      const added = await library.importSshConfig();
      say(added > 0 ? t.sidebar.imported(added) : t.sidebar.noneImported);
    });

  const newFolder = (parentId: string | null) =>
    setNameDialog({
      title: t.sidebar.newFolder,
      initial: "",
      submit: (name) => library.createFolder(name, parentId),
    });

  const renameFolder = (f: FolderEntry) =>
    setNameDialog({
      title: t.sidebar.rename,
      initial: f.name,
      submit: (name) => library.renameFolder(f.id, name),
    });

  const moveHost = (host: HostEntry, folderId: string | null) => {
    if ((host.folderId ?? null) === folderId) return;
    if (folderId) setCollapsed((c) => new Set([...c].filter((id) => id !== folderId)));
    void run(() => library.moveHost(host.id, folderId));
  };

  const toggleFolder = (id: string) =>
    setCollapsed((c) => { const n = new Set(c); if (n.has(id)) n.delete(id); else n.add(id); return n; });
  const expandAll = () => setCollapsed(new Set());
  const collapseAll = () => setCollapsed(new Set(folders.map((f) => f.id)));

  return {
    hosts, folders, search, protocolFilter, loaded, library, pinned, visible, liveHostIds, collapsed,
    notice, say, run, nameDialog, closeNameDialog: () => setNameDialog(null), linkDialog, showLink: setLinkDialog,
    closeLink: () => setLinkDialog(null), canSelect, selection, toggleSelected, clearSelection, newWorkspace,
    importConfig, newFolder, renameFolder, moveHost, toggleFolder, expandAll, collapseAll,
  };
}

function liveHostKey(tabs: Tab[], panes: Record<string, PaneRuntime>): string {
  const ids = new Set<string>();
  for (const tab of tabs) for (const l of leaves(tab.splitTree)) if (l.hostId && panes[l.paneId]?.sessionId) ids.add(l.hostId);
  return [...ids].sort().join("\n");
}
