import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowDownToLine, ArrowUp, ArrowUpFromLine, Eye, File, FilePen, Folder, FolderPlus, House, KeyRound, Pencil, RefreshCw, Trash2 } from "lucide-react";
import type { FileEntry } from "../../api/records";
import { IconButton } from "../../components/ui";
import { Listbox } from "../../components/Listbox";
import { displayPath, formatSize, parentPath, visibleEntries } from "../../lib/files";
import type { SideKind } from "../../lib/fileSource";
import { MIN_PATH_BOX, sideColumns, toolbarIconsOnly, useWidth } from "../../lib/layout";
import { useT } from "../../stores/prefs";
import type { Listing } from "./useListing";

/** The drag type that carries a side's chosen paths to the other side. */
export const DRAG_TYPE = "application/x-tarnfield-paths";

/** A change a side asks for; the view holds its dialog. */
export type Pending =
  | { kind: "mkdir"; side: SideKind }
  | { kind: "rename"; side: SideKind; entry: FileEntry }
  | { kind: "delete"; side: SideKind; entries: FileEntry[] }
  | { kind: "chmod"; entry: FileEntry }
  | null;

// The side a drag of paths left from: a drop back onto it is no transfer.
let dragSide: SideKind | null = null;

// The back end's answer once the server has dropped the file connection,
// or is held by an earlier request and answers nothing more.
function isConnectionClosed(error: string): boolean {
  return (
    error === "SFTP connection closed" ||
    error.startsWith("SFTP connection closed:") ||
    error.startsWith("SFTP connection stuck:")
  );
}

interface SideProps {
  kind: SideKind;
  /** Out of sight while the other side has its turn; kept mounted so its selection and filter stay. */
  hidden?: boolean;
  title: string;
  /** Whose side it is (the tab's title); it gives way before the side's own name does. */
  subtitle?: string;
  listing: Listing;
  homeDir: string | null;
  drives: string[];
  showHiddenDefault: boolean;
  onList(path: string): void;
  onTransfer(paths: string[]): void;
  canTransfer: boolean;
  onDropPaths(paths: string[]): void;
  acceptsDrops: boolean;
  onOperation(p: Pending): void;
  transferLabel(n: number): string;
  extra?: ReactNode;
  canChmod?: boolean;
  onEdit?: (entry: FileEntry) => void;
  // Offered beside an error that says the connection has closed.
  onReconnect?: () => void;
}

export function FileSide(p: SideProps) {
  const t = useT();
  const { listing } = p;
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [showHidden, setShowHidden] = useState(p.showHiddenDefault);
  const [filter, setFilter] = useState("");
  const [pathText, setPathText] = useState(displayPath(listing.dir ?? ""));
  const [dropping, setDropping] = useState(false);
  const sectionRef = useRef<HTMLElement>(null);
  const width = useWidth(sectionRef);
  const cols = sideColumns(width, !!p.canChmod);
  const iconsOnly = toolbarIconsOnly(width);

  useEffect(() => {
    setPathText(displayPath(listing.dir ?? ""));
    setSelected(new Set());
  }, [listing.dir]);
  useEffect(() => {
    // Selections follow what is still listed.
    setSelected((s) => new Set([...s].filter((path) => listing.entries.some((e) => e.path === path))));
  }, [listing.entries]);

  const shown = visibleEntries(listing.entries, showHidden, filter);
  const chosen = listing.entries.filter((e) => selected.has(e.path));
  const single = chosen.length === 1 ? chosen[0] : null;
  const drive = p.drives.find((d) => (listing.dir ?? "").toLowerCase().startsWith(d.toLowerCase())) ?? "";

  const click = (e: React.MouseEvent, entry: FileEntry) => {
    if (e.ctrlKey || e.metaKey) {
      const next = new Set(selected);
      if (next.has(entry.path)) next.delete(entry.path);
      else next.add(entry.path);
      setSelected(next);
    } else {
      setSelected(new Set([entry.path]));
    }
  };
  const open = (entry: FileEntry) => {
    if (entry.isDir) p.onList(entry.path);
    else if (p.canTransfer) p.onTransfer([entry.path]);
  };
  const dragStart = (e: React.DragEvent, entry: FileEntry) => {
    const paths = selected.has(entry.path) ? [...selected] : [entry.path];
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(paths));
    e.dataTransfer.effectAllowed = "copy";
    dragSide = p.kind;
  };
  const acceptsDrop = (e: React.DragEvent) => dragSide !== null && dragSide !== p.kind && p.acceptsDrops && e.dataTransfer.types.includes(DRAG_TYPE);

  return (
    <section
      ref={sectionRef}
      className={`flex min-w-0 flex-1 flex-col overflow-hidden rounded-lg border bg-pane ${dropping ? "border-sky-line" : "border-line-subtle"}`}
      style={p.hidden ? { display: "none" } : undefined}
      data-testid={`side-${p.kind}`}
      onDragOver={(e) => {
        if (!acceptsDrop(e)) return;
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={(e) => {
        setDropping(false);
        if (!acceptsDrop(e)) return;
        e.preventDefault();
        dragSide = null;
        try {
          const paths = JSON.parse(e.dataTransfer.getData(DRAG_TYPE)) as unknown;
          if (Array.isArray(paths)) p.onDropPaths(paths.filter((x): x is string => typeof x === "string"));
        } catch {
          // Not ours.
        }
      }}
    >
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-line-subtle px-2">
        {/* The side's own name never gives way; the tab's title after it does, before the path box. */}
        <span className={`shrink-0 whitespace-nowrap text-[12px] font-semibold text-fg-2 ${p.subtitle ? "" : "mr-1"}`} title={p.title} data-testid={`${p.kind}-side-title`}>{p.title}</span>
        {p.subtitle && <span className="mr-1 min-w-0 truncate whitespace-nowrap text-[12px] font-semibold text-fg-2" title={p.subtitle}>· {p.subtitle}</span>}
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
        <IconButton label={t.files.home} disabled={!p.homeDir} onClick={() => p.homeDir && p.onList(p.homeDir)}>
          <House size={14} />
        </IconButton>
        <IconButton label={t.files.refresh} disabled={!listing.dir} onClick={() => listing.dir && p.onList(listing.dir)}>
          <RefreshCw size={14} />
        </IconButton>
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
          style={{ minWidth: MIN_PATH_BOX }}
          className="h-6 flex-1 rounded border border-line bg-input px-2 font-mono text-[12px] text-fg"
        />
        <div className="flex shrink-0 items-center gap-1">{p.extra}</div>
      </div>
      <div className="flex h-8 shrink-0 items-center gap-1 whitespace-nowrap border-b border-line-subtle px-2" data-testid={`${p.kind}-toolbar`}>
        <IconButton label={t.files.newFolder} onClick={() => p.onOperation({ kind: "mkdir", side: p.kind })} disabled={!listing.dir} data-testid={`${p.kind}-mkdir`}>
          <FolderPlus size={14} />
        </IconButton>
        <IconButton label={t.files.rename} disabled={!single} onClick={() => single && p.onOperation({ kind: "rename", side: p.kind, entry: single })} data-testid={`${p.kind}-rename`}>
          <Pencil size={14} />
        </IconButton>
        <IconButton label={t.files.delete} disabled={chosen.length === 0} onClick={() => p.onOperation({ kind: "delete", side: p.kind, entries: chosen })} data-testid={`${p.kind}-delete`}>
          <Trash2 size={14} />
        </IconButton>
        {p.canChmod && (
          <IconButton label={t.files.permissions} disabled={!single} onClick={() => single && p.onOperation({ kind: "chmod", entry: single })} data-testid="remote-chmod">
            <KeyRound size={14} />
          </IconButton>
        )}
        {p.onEdit && (
          <IconButton label={t.files.editText} disabled={!single || single.isDir} onClick={() => single && !single.isDir && p.onEdit?.(single)} data-testid="remote-edit">
            <FilePen size={14} />
          </IconButton>
        )}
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
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} data-testid={`${p.kind}-hidden`} aria-label={t.files.showHidden} />
          {iconsOnly ? <Eye size={13} aria-hidden /> : t.files.showHidden}
        </label>
        <input
          aria-label={t.files.filter}
          placeholder={t.files.filter}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          data-testid={`${p.kind}-filter`}
          className="h-6 w-28 min-w-[4rem] shrink rounded border border-line bg-input px-2 text-[12px] text-fg"
        />
      </div>
      {listing.error && (
        <div role="alert" className="selectable border-b border-rose-line bg-rose-soft px-3 py-1.5 text-[12px] text-rose-fg" data-testid={`${p.kind}-error`}>
          {listing.error}
          {p.onReconnect && isConnectionClosed(listing.error) && (
            <button type="button" className="ml-2 underline" onClick={p.onReconnect} data-testid={`${p.kind}-reconnect`}>
              {t.files.reconnect}
            </button>
          )}
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto" role="listbox" aria-multiselectable="true">
        {shown.map((e) => (
          <div
            key={e.path}
            role="option"
            aria-selected={selected.has(e.path)}
            data-path={e.path}
            draggable
            onDragStart={(ev) => dragStart(ev, e)}
            onDragEnd={() => (dragSide = null)}
            onClick={(ev) => click(ev, e)}
            onDoubleClick={() => open(e)}
            className={`flex h-7 cursor-default select-none items-center gap-2 px-3 text-[12.5px] ${selected.has(e.path) ? "bg-sky-soft text-fg" : "text-fg-2 hover:bg-hover"}`}
          >
            {e.isDir ? <Folder size={14} className="shrink-0 text-sky-fg" /> : <File size={14} className="shrink-0 text-fg-3" />}
            {/* Blanks at either end are part of a name: " lead" must not read as "lead". */}
            <span className="min-w-0 flex-1 overflow-hidden text-ellipsis whitespace-pre" data-testid="entry-name" data-column="name">{e.name}</span>
            {cols.size && <span className="w-16 shrink-0 text-right tabular-nums text-fg-3">{e.isDir ? "" : formatSize(e.size)}</span>}
            {cols.modified && <span className="w-36 shrink-0 truncate text-right tabular-nums text-fg-3">{e.modified ?? ""}</span>}
            {cols.permissions && <span className="w-20 shrink-0 font-mono text-[11px] text-fg-3">{e.permissions ?? ""}</span>}
          </div>
        ))}
        {listing.dir !== null && shown.length === 0 && !listing.loading && <div className="p-4 text-center text-[12px] text-fg-3">{t.files.empty}</div>}
        {listing.dir === null && <div className="p-4 text-center text-[12px] text-fg-3">{t.files.loading}</div>}
      </div>
    </section>
  );
}
