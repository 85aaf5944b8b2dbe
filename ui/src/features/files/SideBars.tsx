import { useEffect, useState, type ReactNode } from "react";
import { ArrowDownToLine, ArrowUp, ArrowUpFromLine, Ellipsis, Eye, FilePen, FolderPlus, House, KeyRound, Pencil, RefreshCw, Trash2 } from "lucide-react";
import type { FileEntry } from "../../api/records";
import { Listbox } from "../../components/Listbox";
import { ContextMenu, IconButton, type MenuItem } from "../../components/ui";
import { displayPath, parentPath } from "../../lib/files";
import type { SideKind } from "../../lib/fileSource";
import { MIN_PATH_BOX, sideFold, toolbarIconsOnly } from "../../lib/layout";
import { useT } from "../../stores/prefs";
import type { Pending } from "./FileSide";
import type { Listing } from "./useListing";

/** A button the view adds to a side's header (upload, reconnect); folded into the "More" menu when the side is narrow. */
export interface SideAction {
  label: string;
  icon: ReactNode;
  onSelect(): void;
  testId?: string;
}

interface Tool extends SideAction {
  disabled: boolean;
}

export interface SideBarsProps {
  kind: SideKind;
  title: string;
  subtitle?: string;
  listing: Listing;
  homeDir: string | null;
  drives: string[];
  onList(path: string): void;
  actions?: SideAction[];
  canChmod?: boolean;
  onEdit?: (entry: FileEntry) => void;
  onOperation(p: Pending): void;
  canTransfer: boolean;
  onTransfer(paths: string[]): void;
  transferLabel(n: number): string;
  chosen: FileEntry[];
  showHidden: boolean;
  setShowHidden(on: boolean): void;
  filter: string;
  setFilter(text: string): void;
  /** The side's width: what does not fit goes to the "More" menu. */
  width: number;
}

/**
 * A side's header (where it is: title, path, moving about) and toolbar (what
 * to do with the chosen entries). A narrow side folds the buttons it has no
 * room for into one "More" menu, so every control stays inside the side.
 */
export function SideBars(p: SideBarsProps) {
  const t = useT();
  const { listing, chosen } = p;
  const [pathText, setPathText] = useState(displayPath(listing.dir ?? ""));
  const [menu, setMenu] = useState<{ x: number; y: number; fold: string } | null>(null);
  useEffect(() => setPathText(displayPath(listing.dir ?? "")), [listing.dir]);
  const fold = sideFold(p.width);
  const iconsOnly = toolbarIconsOnly(p.width);
  const single = chosen.length === 1 ? chosen[0] : null;
  const drive = p.drives.find((d) => (listing.dir ?? "").toLowerCase().startsWith(d.toLowerCase())) ?? "";

  const moves: Tool[] = [
    { label: t.files.home, icon: <House size={14} />, disabled: !p.homeDir, onSelect: () => p.homeDir && p.onList(p.homeDir) },
    { label: t.files.refresh, icon: <RefreshCw size={14} />, disabled: !listing.dir, onSelect: () => listing.dir && p.onList(listing.dir) },
  ];
  const actions: Tool[] = (p.actions ?? []).map((a) => ({ ...a, disabled: false }));
  const operations: Tool[] = [
    { label: t.files.newFolder, icon: <FolderPlus size={14} />, disabled: !listing.dir, onSelect: () => p.onOperation({ kind: "mkdir", side: p.kind }), testId: `${p.kind}-mkdir` },
    { label: t.files.rename, icon: <Pencil size={14} />, disabled: !single, onSelect: () => single && p.onOperation({ kind: "rename", side: p.kind, entry: single }), testId: `${p.kind}-rename` },
    { label: t.files.delete, icon: <Trash2 size={14} />, disabled: chosen.length === 0, onSelect: () => p.onOperation({ kind: "delete", side: p.kind, entries: chosen }), testId: `${p.kind}-delete` },
    ...(p.canChmod ? [{ label: t.files.permissions, icon: <KeyRound size={14} />, disabled: !single, onSelect: () => single && p.onOperation({ kind: "chmod", entry: single }), testId: "remote-chmod" }] : []),
    ...(p.onEdit ? [{ label: t.files.editText, icon: <FilePen size={14} />, disabled: !single || single.isDir, onSelect: () => single && !single.isDir && p.onEdit?.(single), testId: "remote-edit" }] : []),
  ];
  const folded = [...(fold.header ? [...moves, ...actions] : []), ...(fold.tools ? operations : [])];
  // Buttons moved in or out of the menu (or its button gone): an open menu closes rather than show what no longer folds.
  const foldNow = `${fold.header} ${fold.tools}`;
  if (menu && menu.fold !== foldNow) setMenu(null);
  const menuItems: MenuItem[] = folded.map((x) => ({ label: x.label, icon: x.icon, disabled: x.disabled, onSelect: x.onSelect, testId: x.testId }));
  const button = (x: Tool) => (
    <IconButton key={x.label} label={x.label} disabled={x.disabled} onClick={x.onSelect} data-testid={x.testId}>
      {x.icon}
    </IconButton>
  );

  const path = (
    <input
      aria-label={t.files.path}
      data-testid={`${p.kind}-path`}
      value={pathText}
      onChange={(e) => setPathText(e.target.value)}
      onKeyDown={(e) => {
        // The shown folder, unedited, is the listed one with its own bytes.
        if (e.key === "Enter" && pathText.trim())
          p.onList(listing.dir !== null && pathText === displayPath(listing.dir) ? listing.dir : pathText.trim());
      }}
      style={fold.pathRow ? undefined : { minWidth: MIN_PATH_BOX }}
      className="h-6 min-w-0 flex-1 rounded border border-line bg-input px-2 font-mono text-[12px] text-fg"
    />
  );

  return (
    <>
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-line-subtle px-2" data-testid={`${p.kind}-header`}>
        {/* The side's own name never gives way; the tab's title after it does, before the path box. */}
        <span className={`shrink-0 whitespace-nowrap text-[12px] font-semibold text-fg-2 ${p.subtitle ? "" : "mr-1"}`} title={p.title} data-testid={`${p.kind}-side-title`}>{p.title}</span>
        {p.subtitle && <span className="mr-1 min-w-0 truncate whitespace-nowrap text-[12px] font-semibold text-fg-2" title={p.subtitle}>· {p.subtitle}</span>}
        {fold.pathRow && <div className="flex-1" />}
        {p.drives.length > 0 && (
          <Listbox
            label={t.files.drive}
            value={drive}
            onChange={(d) => p.onList(d)}
            options={p.drives.map((d) => ({ value: d, label: d }))}
            className="!h-6 !w-auto !py-0 text-[12px]"
          />
        )}
        <IconButton label={t.files.parent} disabled={!listing.dir} onClick={() => listing.dir && p.onList(parentPath(listing.dir))} data-testid={`${p.kind}-parent`}>
          <ArrowUp size={14} />
        </IconButton>
        {!fold.header && moves.map(button)}
        {!fold.pathRow && path}
        {!fold.header && actions.length > 0 && <div className="flex shrink-0 items-center gap-1">{actions.map(button)}</div>}
        {folded.length > 0 && (
          <IconButton
            label={t.files.more}
            aria-haspopup="menu"
            aria-expanded={!!menu}
            className="shrink-0"
            data-testid={`${p.kind}-more`}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              setMenu({ x: r.right - 210, y: r.bottom + 2, fold: foldNow });
            }}
          >
            <Ellipsis size={14} />
          </IconButton>
        )}
      </div>
      {fold.pathRow && <div className="flex h-8 shrink-0 items-center border-b border-line-subtle px-2">{path}</div>}
      <div className="flex h-8 shrink-0 items-center gap-1 whitespace-nowrap border-b border-line-subtle px-2" data-testid={`${p.kind}-toolbar`}>
        {!fold.tools && operations.map(button)}
        <button
          type="button"
          disabled={!p.canTransfer || chosen.length === 0}
          onClick={() => p.onTransfer(chosen.map((e) => e.path))}
          title={iconsOnly ? p.transferLabel(chosen.length) : undefined}
          aria-label={p.transferLabel(chosen.length)}
          className="flex h-6 shrink-0 items-center gap-1 rounded-md px-2 text-[12px] text-fg-2 hover:bg-hover disabled:opacity-40"
          data-testid={`${p.kind}-transfer`}
        >
          {p.kind === "local" ? <ArrowUpFromLine size={13} /> : <ArrowDownToLine size={13} />}
          {iconsOnly ? chosen.length > 0 && <span className="tabular-nums">{chosen.length}</span> : p.transferLabel(chosen.length)}
        </button>
        <div className="flex-1" />
        <label className="flex shrink-0 items-center gap-1 text-[11.5px] text-fg-3" title={iconsOnly ? t.files.showHidden : undefined}>
          <input type="checkbox" checked={p.showHidden} onChange={(e) => p.setShowHidden(e.target.checked)} data-testid={`${p.kind}-hidden`} aria-label={t.files.showHidden} />
          {iconsOnly ? <Eye size={13} aria-hidden /> : t.files.showHidden}
        </label>
        <input
          aria-label={t.files.filter}
          placeholder={t.files.filter}
          value={p.filter}
          onChange={(e) => p.setFilter(e.target.value)}
          data-testid={`${p.kind}-filter`}
          className="h-6 w-28 min-w-[4rem] shrink rounded border border-line bg-input px-2 text-[12px] text-fg"
        />
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
    </>
  );
}
