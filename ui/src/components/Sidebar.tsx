import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  ChevronDown, ChevronRight, ChevronsDownUp, ChevronsUpDown, Copy, Files, Folder, FolderInput, FolderOpen, FolderPlus,
  LayoutPanelLeft, Link2, ListChecks, Pencil, Pin, PinOff, Plus, Route, Search, Server, SplitSquareHorizontal, SquareTerminal, Trash2, Upload, X, Zap,
} from "lucide-react";
import type { FolderEntry, HostEntry } from "../api/records";
import { folderPath, folderSubtree, hostAddress, hostRoute, hostsInFolderTree, hostsRoutedThrough, launchLink, matchesProtocol, matchesSearch } from "../lib/hosts";
import { errorText } from "../lib/errors";
import { leaves } from "../lib/paneTree";
import { useHosts } from "../stores/hosts";
import { usePrefs, useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useFileConns } from "../stores/fileConnections";
import { useWorkspace, type PaneRuntime, type Tab } from "../stores/workspace";
import { hasFeature, unlessMissing } from "../lib/buildFeatures";
import { Button, ContextMenu, copyText, IconButton, Modal, type MenuItem } from "./ui";

const DRAG_THRESHOLD = 6;
const DELETE_CONFIRM_MS = 2800;
const NOTICE_MS = 2600;

type Menu = { x: number; y: number; items: MenuItem[] };
type NameDialog = { title: string; initial: string; submit: (name: string) => Promise<void> };

export function Sidebar({ width }: { width: number }) {
  const t = useT();
  const hosts = useHosts((s) => s.hosts);
  const folders = useHosts((s) => s.folders);
  const search = useHosts((s) => s.search);
  const protocolFilter = useHosts((s) => s.protocolFilter);
  const loaded = useHosts((s) => s.loaded);
  const library = useHosts.getState();
  const pinned = usePrefs((s) => s.pinned);
  const togglePin = usePrefs((s) => s.togglePin);
  const setSidebarRatio = usePrefs((s) => s.setSidebarRatio);
  const openEditor = useUi((s) => s.openEditor);
  // Only the set of hosts with a live session: layout changes and output leave the sidebar alone.
  const liveKey = useWorkspace((s) => liveHostKey(s.tabs, s.panes));
  const ws = useWorkspace.getState();
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<Menu | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [nameDialog, setNameDialog] = useState<NameDialog | null>(null);
  const [linkDialog, setLinkDialog] = useState<string | null>(null);
  const [drag, setDrag] = useState<{ host: HostEntry; x: number; y: number; over: string | null } | null>(null);
  // Hosts picked with Ctrl+click for a new workspace, in the order picked.
  const [picked, setPicked] = useState<string[]>([]);
  const deleteArm = useRef<{ id: string; at: number } | null>(null);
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

  const hostMenu = (h: HostEntry, x: number, y: number) => {
    const isPinned = pinned.includes(h.id);
    const items: MenuItem[] = [];
    if (h.protocol === "ssh") {
      items.push(
        { label: t.sidebar.terminalAndFiles, icon: <SplitSquareHorizontal size={14} />, onSelect: () => ws.openHost(h, "split"), ...unlessMissing("files", t.chrome.comingLater) },
        { label: t.sidebar.terminal, icon: <SquareTerminal size={14} />, onSelect: () => ws.openHost(h, "terminal") },
        { label: t.sidebar.files, icon: <Files size={14} />, onSelect: () => ws.openHost(h, "files"), ...unlessMissing("files", t.chrome.comingLater) },
        { label: t.sidebar.addToSplit, icon: <Plus size={14} />, onSelect: () => ws.addToSplit(h) },
      );
    } else {
      items.push({ label: t.sidebar.files, icon: <Files size={14} />, onSelect: () => ws.openHost(h, "files"), ...unlessMissing("ftp", t.chrome.comingLater) });
    }
    items.push({ separator: true, label: "" });
    if (canSelect) {
      const isSelected = selection.includes(h.id);
      items.push({
        label: isSelected ? t.sidebar.deselect : t.sidebar.select,
        icon: <ListChecks size={14} />,
        hint: t.sidebar.selectHint,
        onSelect: () => toggleSelected(h.id),
      });
    }
    items.push(
      {
        label: isPinned ? t.sidebar.unpin : t.sidebar.pin,
        icon: isPinned ? <PinOff size={14} /> : <Pin size={14} />,
        onSelect: () => {
          if (!togglePin(h.id)) say(t.sidebar.pinFailed);
        },
      },
      { label: t.sidebar.edit, icon: <Pencil size={14} />, onSelect: () => openEditor({ mode: "edit", host: h, profile: null, folderId: null }) },
      {
        label: t.sidebar.clone,
        icon: <Copy size={14} />,
        onSelect: () =>
          void run(async () => {
            const clone = await library.duplicateHost(h.id);
            say(t.sidebar.cloned(clone.label));
          }),
      },
      { label: t.sidebar.copyAddress, onSelect: () => void copyText(hostAddress(h)).then((ok) => ok && say(t.sidebar.addressCopied)) },
      {
        label: t.sidebar.copyLink,
        icon: <Link2 size={14} />,
        onSelect: () => void copyText(launchLink(h.id)).then((ok) => (ok ? say(t.sidebar.linkCopied) : setLinkDialog(launchLink(h.id)))),
      },
      { separator: true, label: "" },
    );
    if (h.folderId) items.push({ label: t.sidebar.moveToUngrouped, icon: <FolderInput size={14} />, onSelect: () => moveHost(h, null) });
    // Every folder, named by its path: two subfolders may share a name.
    for (const f of folders.filter((f) => f.id !== h.folderId)) {
      items.push({ label: t.sidebar.moveTo(folderPath(f.id, folders)), icon: <Folder size={14} />, onSelect: () => moveHost(h, f.id) });
    }
    const armed = deleteArm.current?.id === h.id && Date.now() - deleteArm.current.at < DELETE_CONFIRM_MS;
    // Their routes name this host: without it they fail to connect, so the confirmation names them.
    const routedThrough = hostsRoutedThrough(h, hosts).map((u) => u.label);
    items.push({ separator: true, label: "" }, {
      label: !armed ? t.sidebar.delete : routedThrough.length ? t.sidebar.sureJumpHost(routedThrough.join(", ")) : t.sidebar.sure,
      icon: <Trash2 size={14} />,
      danger: true,
      keepOpen: !armed,
      onSelect: () => {
        const arm = deleteArm.current;
        if (arm?.id === h.id && Date.now() - arm.at < DELETE_CONFIRM_MS) {
          deleteArm.current = null;
          void run(() => library.deleteHost(h.id));
        } else {
          deleteArm.current = { id: h.id, at: Date.now() };
          hostMenu(h, x, y);
        }
      },
    });
    setMenu({ x, y, items });
  };

  const folderMenu = (f: FolderEntry, x: number, y: number) => {
    const inTree = hostsInFolderTree(f.id, hosts, folders);
    const ssh = inTree.filter((h) => h.protocol === "ssh");
    const items: MenuItem[] = [
      { label: t.sidebar.newHostHere, icon: <Plus size={14} />, onSelect: () => openEditor({ mode: "new", host: null, profile: null, folderId: f.id }) },
      { label: t.sidebar.newSubfolder, icon: <FolderPlus size={14} />, onSelect: () => newFolder(f.id) },
    ];
    if (inTree.length > 0) {
      if (ssh.length >= 2) items.push({ label: t.sidebar.splitAndSync(ssh.length), icon: <SplitSquareHorizontal size={14} />, onSelect: () => ws.openFolderCluster(f.name, inTree) });
      items.push({
        label: t.sidebar.openAll(inTree.length),
        icon: <FolderOpen size={14} />,
        onSelect: () => inTree.forEach((h) => ws.openHost(h)),
      });
    }
    items.push(
      { separator: true, label: "" },
      { label: t.sidebar.rename, icon: <Pencil size={14} />, onSelect: () => renameFolder(f) },
      { label: t.sidebar.delete, icon: <Trash2 size={14} />, danger: true, onSelect: () => void run(() => library.deleteFolder(f.id)) },
    );
    setMenu({ x, y, items });
  };

  const emptyMenu = (x: number, y: number) => {
    const items: MenuItem[] = [
      { label: t.sidebar.newHost, icon: <Plus size={14} />, onSelect: () => openEditor({ mode: "new", host: null, profile: null, folderId: null }) },
      { label: t.sidebar.quickConnect, icon: <Zap size={14} />, onSelect: () => openEditor({ mode: "quick", host: null, profile: null, folderId: null }) },
      { label: t.sidebar.newLocal, icon: <SquareTerminal size={14} />, onSelect: () => ws.openLocal(), ...unlessMissing("localShells", t.chrome.comingLater) },
      { label: t.sidebar.newFolder, icon: <FolderPlus size={14} />, onSelect: () => newFolder(null) },
      { label: t.sidebar.importConfig, icon: <Upload size={14} />, onSelect: () => void importConfig(), ...unlessMissing("importSshConfig", t.chrome.comingLater) },
    ];
    if (folders.length > 0) {
      items.push(
        { label: t.sidebar.expandAll, icon: <ChevronsUpDown size={14} />, onSelect: () => setCollapsed(new Set()) },
        { label: t.sidebar.collapseAll, icon: <ChevronsDownUp size={14} />, onSelect: () => setCollapsed(new Set(folders.map((f) => f.id))) },
      );
    }
    setMenu({ x, y, items });
  };

  // Drag to move: starts after the pointer travelled a few pixels.
  const startPointer = (h: HostEntry, e: React.PointerEvent) => {
    if (e.button !== 0) return;
    const sx = e.clientX;
    const sy = e.clientY;
    let dragging = false;
    const move = (ev: PointerEvent) => {
      if (!dragging && Math.hypot(ev.clientX - sx, ev.clientY - sy) >= DRAG_THRESHOLD) dragging = true;
      if (!dragging) return;
      const target = (document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-drop]");
      setDrag({ host: h, x: ev.clientX, y: ev.clientY, over: target?.dataset.drop ?? null });
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (!dragging) return;
      const target = (document.elementFromPoint(ev.clientX, ev.clientY) as HTMLElement | null)?.closest<HTMLElement>("[data-drop]");
      setDrag(null);
      if (target?.dataset.drop) moveHost(h, target.dataset.drop === "root" ? null : target.dataset.drop);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const hostRow = (h: HostEntry, depth: number, keyPrefix = "") => {
    const route = hostRoute(h);
    const order = selection.indexOf(h.id);
    return (
      <div
        key={keyPrefix + h.id}
        data-host={h.label}
        data-selected={order >= 0 ? order + 1 : undefined}
        onPointerDown={(e) => startPointer(h, e)}
        onClick={(e) => {
          if (!canSelect || !(e.ctrlKey || e.metaKey)) return;
          e.preventDefault();
          toggleSelected(h.id);
        }}
        onDoubleClick={() => ws.openHost(h)}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          deleteArm.current = null;
          // The menu gives the focus back here once it closes.
          e.currentTarget.focus({ preventScroll: true });
          hostMenu(h, e.clientX, e.clientY);
        }}
        tabIndex={-1}
        style={{ paddingLeft: 10 + depth * 14 }}
        className={`group flex h-8 cursor-default items-center gap-2 rounded-md pr-2 outline-none focus-visible:ring-1 focus-visible:ring-sky-line ${order >= 0 ? "bg-sky-soft ring-1 ring-sky-line" : "hover:bg-hover"}`}
      >
        <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: h.colorTag }} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-[12.5px] text-fg" title={h.label}>{h.label}</div>
        </div>
        {route && <Route size={12} className="shrink-0 text-fg-3" aria-label={t.sidebar.viaRoute(route)} />}
        {order >= 0 && <span className="shrink-0 text-[10.5px] font-semibold text-sky-fg">{order + 1}</span>}
        {liveHostIds.has(h.id) && <span title={t.sidebar.activeConnection} className="h-1.5 w-1.5 shrink-0 rounded-full bg-emerald-500 shadow-[0_0_6px_#34d399]" />}
        <span className="shrink-0 text-[10px] uppercase tracking-wide text-fg-3">{h.protocol}</span>
      </div>
    );
  };

  const folderNode = (f: FolderEntry, depth: number, seen: Set<string>): ReactNode => {
    if (seen.has(f.id)) return null;
    const nextSeen = new Set(seen).add(f.id);
    const subfolders = folders.filter((c) => c.parentId === f.id);
    const own = visible.filter((h) => h.folderId === f.id);
    const subtree = folderSubtree(f.id, folders);
    const count = hosts.filter((h) => h.folderId && subtree.has(h.folderId)).length;
    const open = !collapsed.has(f.id);
    if (search && own.length === 0 && !visible.some((h) => h.folderId && subtree.has(h.folderId))) return null;
    return (
      <div key={f.id}>
        <div
          data-drop={f.id}
          onClick={() => setCollapsed((c) => { const n = new Set(c); if (n.has(f.id)) n.delete(f.id); else n.add(f.id); return n; })}
          onContextMenu={(e) => {
            e.preventDefault();
            e.stopPropagation();
            folderMenu(f, e.clientX, e.clientY);
          }}
          style={{ paddingLeft: 4 + depth * 14 }}
          className={`flex h-8 cursor-default items-center gap-1.5 rounded-md pr-2 text-fg-2 hover:bg-hover ${drag?.over === f.id ? "bg-active ring-1 ring-sky-line" : ""}`}
        >
          {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
          {open ? <FolderOpen size={14} className="text-amber-fg" /> : <Folder size={14} className="text-amber-fg" />}
          <span className="flex-1 truncate text-[12.5px]" title={f.name}>{f.name}</span>
          <span className="text-[11px] text-fg-3">{count}</span>
        </div>
        {open && (
          <>
            {subfolders.map((c) => folderNode(c, depth + 1, nextSeen))}
            {own.map((h) => hostRow(h, depth + 1))}
          </>
        )}
      </div>
    );
  };

  const known = new Set(folders.map((f) => f.id));
  const pinnedHosts = pinned.map((id) => visible.find((h) => h.id === id)).filter((h): h is HostEntry => !!h);
  const ungrouped = visible.filter((h) => !h.folderId || !known.has(h.folderId));
  const topFolders = folders.filter((f) => !f.parentId || !known.has(f.parentId));

  return (
    <aside style={{ width }} className="relative flex shrink-0 flex-col border-r border-line-subtle bg-side">
      <div
        className="min-h-0 flex-1 overflow-y-auto px-2 py-2"
        onContextMenu={(e) => {
          e.preventDefault();
          emptyMenu(e.clientX, e.clientY);
        }}
      >
        {search.trim() && (
          <div role="status" className="mb-1 flex items-center gap-1.5 rounded-md border border-sky-line bg-sky-soft py-0.5 pl-2 pr-0.5 text-[11.5px] text-sky-fg">
            <Search size={12} className="shrink-0" />
            <span className="min-w-0 flex-1 truncate" title={search}>{t.sidebar.filteredBy(search)}</span>
            <IconButton label={t.titleBar.clearSearch} className="!h-5 !w-5 shrink-0" onClick={() => library.setSearch("")}>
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
          <Section title={t.sidebar.folders}>{topFolders.map((f) => folderNode(f, 0, new Set()))}</Section>
        )}
        <div data-drop="root" className={`rounded-md ${drag?.over === "root" ? "bg-active ring-1 ring-sky-line" : ""}`}>
          <Section title={t.sidebar.ungrouped} icon={<Server size={11} />}>
            {ungrouped.map((h) => hostRow(h, 0))}
            {drag && <div className="px-3 py-2 text-[11px] text-fg-3">{t.sidebar.dropToRoot}</div>}
          </Section>
        </div>
        {loaded && hosts.length === 0 && <div className="px-3 py-6 text-center text-[12px] text-fg-3">{t.sidebar.noHosts}</div>}
        {hosts.length > 0 && visible.length === 0 && <div className="px-3 py-6 text-center text-[12px] text-fg-3">{t.sidebar.noMatches}</div>}
      </div>
      {selection.length > 0 && (
        <div data-testid="sidebar-selection" className="flex items-center gap-1 border-t border-line-subtle px-2 pt-2">
          <Button data-testid="selection-workspace" title={t.sidebar.selected(selection.length)} className="min-w-0 flex-1 !shrink !px-2.5" onClick={newWorkspace}>
            <LayoutPanelLeft size={14} className="shrink-0" />
            <span className="truncate">{t.sidebar.newWorkspace(selection.length)}</span>
          </Button>
          <IconButton label={t.sidebar.clearSelection} onClick={() => setPicked([])}>
            <X size={14} />
          </IconButton>
        </div>
      )}
      <div className="flex items-center gap-1 border-t border-line-subtle p-2">
        {/* At the narrowest sidebar the label gives way, so the icon buttons stay inside. */}
        <Button variant="primary" data-testid="sidebar-new-host" className="min-w-0 flex-1 !shrink !gap-1 !px-2" onClick={() => openEditor({ mode: "new", host: null, profile: null, folderId: null })}>
          <Plus size={14} className="shrink-0" />
          <span className="truncate">{t.sidebar.newHost}</span>
        </Button>
        {/* Narrow icon buttons: at the sidebar's 220 px the label beside them is read whole. */}
        <Button title={t.sidebar.newFolder} aria-label={t.sidebar.newFolder} className="!px-1.5" onClick={() => newFolder(null)}>
          <FolderPlus size={14} />
        </Button>
        <Button
          title={hasFeature("importSshConfig") ? t.sidebar.importConfig : `${t.sidebar.importConfig} — ${t.chrome.comingLater}`}
          aria-label={t.sidebar.importConfig}
          disabled={!hasFeature("importSshConfig")}
          className="!px-1.5"
          onClick={() => void importConfig()}
        >
          <Upload size={14} />
        </Button>
      </div>
      {notice && (
        <div role="status" className="selectable absolute inset-x-2 bottom-14 rounded-md border border-line bg-elevated px-3 py-2 text-[12px] text-fg-2 shadow-lg">
          {notice}
        </div>
      )}
      <Divider onRatio={setSidebarRatio} />
      {drag && (
        <div style={{ left: drag.x + 10, top: drag.y + 8 }} className="pointer-events-none fixed z-50 rounded-md border border-sky-line bg-elevated px-2.5 py-1 text-[12px] shadow-lg">
          {drag.host.label}
        </div>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      {nameDialog && <FolderNameDialog dialog={nameDialog} onDone={() => setNameDialog(null)} onError={say} />}
      {linkDialog && (
        <Modal title={t.sidebar.copyLink} onClose={() => setLinkDialog(null)}>
          <p className="mb-2 text-[12px] text-fg-2">{t.sidebar.copyLinkTitle}</p>
          <input readOnly autoFocus value={linkDialog} onFocus={(e) => e.currentTarget.select()} className="field font-mono text-[12px]" />
        </Modal>
      )}
    </aside>
  );
}

function liveHostKey(tabs: Tab[], panes: Record<string, PaneRuntime>): string {
  const ids = new Set<string>();
  for (const tab of tabs) for (const l of leaves(tab.splitTree)) if (l.hostId && panes[l.paneId]?.sessionId) ids.add(l.hostId);
  return [...ids].sort().join("\n");
}

function Section({ title, icon, children }: { title: string; icon?: ReactNode; children: ReactNode }) {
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

function Divider({ onRatio }: { onRatio: (r: number, persist: boolean) => void }) {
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

function FolderNameDialog({ dialog, onDone, onError }: { dialog: NameDialog; onDone: () => void; onError: (t: string) => void }) {
  const t = useT();
  const [name, setName] = useState(dialog.initial);
  const [busy, setBusy] = useState(false);
  const [empty, setEmpty] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);
  const submit = async () => {
    const trimmed = name.trim();
    // Said, not taken as a cancel: Cancel and Escape are there for that.
    if (!trimmed) {
      setEmpty(true);
      return;
    }
    setBusy(true);
    try {
      await dialog.submit(trimmed);
    } catch (e) {
      onError(errorText(e));
    }
    onDone();
  };
  return (
    <Modal
      title={dialog.title}
      onClose={busy ? null : onDone}
      width={380}
      footer={
        <>
          <Button variant="ghost" onClick={onDone} disabled={busy}>{t.modal.cancel}</Button>
          <Button variant="primary" onClick={() => void submit()} disabled={busy}>{t.modal.save}</Button>
        </>
      }
    >
      <input
        ref={input}
        data-autofocus
        className="field"
        placeholder={t.sidebar.folderName}
        value={name}
        aria-invalid={empty || undefined}
        aria-describedby={empty ? "folder-name-error" : undefined}
        onChange={(e) => {
          setName(e.target.value);
          setEmpty(false);
        }}
        onKeyDown={(e) => e.key === "Enter" && void submit()}
      />
      {empty && <span id="folder-name-error" role="alert" className="mt-1 block text-[11.5px] text-rose-fg">{t.files.nameRequired}</span>}
    </Modal>
  );
}
