import { useRef, useState } from "react";
import {
  ChevronsDownUp, ChevronsUpDown, Copy, Files, Folder, FolderInput, FolderOpen, FolderPlus, Link2, ListChecks, Pencil, Pin, PinOff,
  Plus, SplitSquareHorizontal, SquareTerminal, Trash2, Upload, Zap,
} from "lucide-react";
import type { FolderEntry, HostEntry } from "../../api/records";
import { folderPath, hostAddress, hostsInFolderTree, hostsRoutedThrough, launchLink } from "../../lib/hosts";
import { unlessMissing } from "../../lib/buildFeatures";
import { usePrefs, useT } from "../../stores/prefs";
import { useUi } from "../../stores/ui";
import { useWorkspace } from "../../stores/workspace";
import { addHostToSplit } from "../../stores/tabDrag";
import { copyText, type MenuItem } from "../ui";
import type { SidebarModel } from "./useSidebar";

const DELETE_CONFIRM_MS = 2800;

type Menu = { x: number; y: number; items: MenuItem[] };

/** The sidebar's context menus: of a host, of a folder, and of the empty list. */
export function useSidebarMenus(m: SidebarModel) {
  const t = useT();
  const togglePin = usePrefs((s) => s.togglePin);
  const openEditor = useUi((s) => s.openEditor);
  const ws = useWorkspace.getState();
  const [menu, setMenu] = useState<Menu | null>(null);
  const deleteArm = useRef<{ id: string; at: number } | null>(null);
  const { hosts, folders, library, run, say } = m;

  const hostMenu = (h: HostEntry, x: number, y: number) => {
    const isPinned = m.pinned.includes(h.id);
    const items: MenuItem[] = [];
    if (h.protocol === "ssh") {
      items.push(
        { label: t.sidebar.terminalAndFiles, icon: <SplitSquareHorizontal size={14} />, onSelect: () => ws.openHost(h, "split"), ...unlessMissing("files", t.chrome.comingLater) },
        { label: t.sidebar.terminal, icon: <SquareTerminal size={14} />, onSelect: () => ws.openHost(h, "terminal") },
        { label: t.sidebar.files, icon: <Files size={14} />, onSelect: () => ws.openHost(h, "files"), ...unlessMissing("files", t.chrome.comingLater) },
        { label: t.sidebar.addToSplit, icon: <Plus size={14} />, onSelect: () => addHostToSplit(h) },
      );
    } else {
      items.push({ label: t.sidebar.files, icon: <Files size={14} />, onSelect: () => ws.openHost(h, "files"), ...unlessMissing("ftp", t.chrome.comingLater) });
    }
    items.push({ separator: true, label: "" });
    if (m.canSelect) {
      const isSelected = m.selection.includes(h.id);
      items.push({
        label: isSelected ? t.sidebar.deselect : t.sidebar.select,
        icon: <ListChecks size={14} />,
        hint: t.sidebar.selectHint,
        onSelect: () => m.toggleSelected(h.id),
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
        onSelect: () => void copyText(launchLink(h.id)).then((ok) => (ok ? say(t.sidebar.linkCopied) : m.showLink(launchLink(h.id)))),
      },
      { separator: true, label: "" },
    );
    if (h.folderId) items.push({ label: t.sidebar.moveToUngrouped, icon: <FolderInput size={14} />, onSelect: () => m.moveHost(h, null) });
    // Every folder, named by its path: two subfolders may share a name.
    for (const f of folders.filter((f) => f.id !== h.folderId)) {
      items.push({ label: t.sidebar.moveTo(folderPath(f.id, folders)), icon: <Folder size={14} />, onSelect: () => m.moveHost(h, f.id) });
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
      { label: t.sidebar.newSubfolder, icon: <FolderPlus size={14} />, onSelect: () => m.newFolder(f.id) },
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
      { label: t.sidebar.rename, icon: <Pencil size={14} />, onSelect: () => m.renameFolder(f) },
      { label: t.sidebar.delete, icon: <Trash2 size={14} />, danger: true, onSelect: () => void run(() => library.deleteFolder(f.id)) },
    );
    setMenu({ x, y, items });
  };

  const emptyMenu = (x: number, y: number) => {
    const items: MenuItem[] = [
      { label: t.sidebar.newHost, icon: <Plus size={14} />, onSelect: () => openEditor({ mode: "new", host: null, profile: null, folderId: null }) },
      { label: t.sidebar.quickConnect, icon: <Zap size={14} />, onSelect: () => openEditor({ mode: "quick", host: null, profile: null, folderId: null }) },
      { label: t.sidebar.newLocal, icon: <SquareTerminal size={14} />, onSelect: () => ws.openLocal(), ...unlessMissing("localShells", t.chrome.comingLater) },
      { label: t.sidebar.newFolder, icon: <FolderPlus size={14} />, onSelect: () => m.newFolder(null) },
      { label: t.sidebar.importConfig, icon: <Upload size={14} />, onSelect: () => void m.importConfig(), ...unlessMissing("importSshConfig", t.chrome.comingLater) },
    ];
    if (folders.length > 0) {
      items.push(
        { label: t.sidebar.expandAll, icon: <ChevronsUpDown size={14} />, onSelect: m.expandAll },
        { label: t.sidebar.collapseAll, icon: <ChevronsDownUp size={14} />, onSelect: m.collapseAll },
      );
    }
    setMenu({ x, y, items });
  };

  /** A host's menu opened afresh: a delete armed in an earlier one is forgotten. */
  const openHostMenu = (h: HostEntry, x: number, y: number) => {
    deleteArm.current = null;
    hostMenu(h, x, y);
  };

  return { menu, closeMenu: () => setMenu(null), openHostMenu, folderMenu, emptyMenu };
}
