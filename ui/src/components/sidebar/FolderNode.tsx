import type { ReactNode } from "react";
import { ChevronDown, ChevronRight, Folder, FolderOpen } from "lucide-react";
import type { FolderEntry, HostEntry } from "../../api/records";
import { folderSubtree } from "../../lib/hosts";

/** What every folder of the tree reads, handed down unchanged. */
export interface FolderTree {
  hosts: HostEntry[];
  folders: FolderEntry[];
  /** The hosts the search and the protocol filter let through. */
  visible: HostEntry[];
  search: string;
  collapsed: Set<string>;
  /** The folder a host is dragged over. */
  dropOver: string | null;
  onToggle: (id: string) => void;
  onMenu: (f: FolderEntry, x: number, y: number) => void;
  hostRow: (h: HostEntry, depth: number) => ReactNode;
}

/** A folder row with its subfolders and hosts below it while it is open. */
export function FolderNode({ folder: f, depth, seen, tree }: { folder: FolderEntry; depth: number; seen: Set<string>; tree: FolderTree }) {
  const { folders, visible } = tree;
  if (seen.has(f.id)) return null;
  const nextSeen = new Set(seen).add(f.id);
  const subfolders = folders.filter((c) => c.parentId === f.id);
  const own = visible.filter((h) => h.folderId === f.id);
  const subtree = folderSubtree(f.id, folders);
  const count = tree.hosts.filter((h) => h.folderId && subtree.has(h.folderId)).length;
  const open = !tree.collapsed.has(f.id);
  if (tree.search && own.length === 0 && !visible.some((h) => h.folderId && subtree.has(h.folderId))) return null;
  return (
    <div>
      <div
        data-drop={f.id}
        onClick={() => tree.onToggle(f.id)}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          tree.onMenu(f, e.clientX, e.clientY);
        }}
        style={{ paddingLeft: 4 + depth * 14 }}
        className={`flex h-8 cursor-default items-center gap-1.5 rounded-md pr-2 text-fg-2 hover:bg-hover ${tree.dropOver === f.id ? "bg-active ring-1 ring-sky-line" : ""}`}
      >
        {open ? <ChevronDown size={13} /> : <ChevronRight size={13} />}
        {open ? <FolderOpen size={14} className="text-amber-fg" /> : <Folder size={14} className="text-amber-fg" />}
        <span className="flex-1 truncate text-[12.5px]" title={f.name}>{f.name}</span>
        <span className="text-[11px] text-fg-3">{count}</span>
      </div>
      {open && (
        <>
          {subfolders.map((c) => <FolderNode key={c.id} folder={c} depth={depth + 1} seen={nextSeen} tree={tree} />)}
          {own.map((h) => tree.hostRow(h, depth + 1))}
        </>
      )}
    </div>
  );
}
