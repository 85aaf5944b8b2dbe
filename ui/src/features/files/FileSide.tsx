import { useEffect, useRef, useState } from "react";
import { File, Folder } from "lucide-react";
import type { FileEntry } from "../../api/records";
import { formatSize, visibleEntries } from "../../lib/files";
import type { SideKind } from "../../lib/fileSource";
import { sideColumns, useWidth } from "../../lib/layout";
import { useT } from "../../stores/prefs";
import { SideBars, type SideAction } from "./SideBars";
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
// or is held by an earlier request and answers nothing more; over FTP, once
// a new login after a cancel the server did not answer has failed.
function isConnectionClosed(error: string): boolean {
  return (
    error === "The remote file connection was closed" ||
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
  /** The view's own buttons in the header. */
  actions?: SideAction[];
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
  const [dropping, setDropping] = useState(false);
  const sectionRef = useRef<HTMLElement>(null);
  const width = useWidth(sectionRef);
  const cols = sideColumns(width, !!p.canChmod);

  useEffect(() => setSelected(new Set()), [listing.dir]);
  useEffect(() => {
    // Selections follow what is still listed.
    setSelected((s) => new Set([...s].filter((path) => listing.entries.some((e) => e.path === path))));
  }, [listing.entries]);

  const shown = visibleEntries(listing.entries, showHidden, filter);
  const chosen = listing.entries.filter((e) => selected.has(e.path));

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
      <SideBars
        kind={p.kind}
        title={p.title}
        subtitle={p.subtitle}
        listing={listing}
        homeDir={p.homeDir}
        drives={p.drives}
        onList={p.onList}
        actions={p.actions}
        canChmod={p.canChmod}
        onEdit={p.onEdit}
        onOperation={p.onOperation}
        canTransfer={p.canTransfer}
        onTransfer={p.onTransfer}
        transferLabel={p.transferLabel}
        chosen={chosen}
        showHidden={showHidden}
        setShowHidden={setShowHidden}
        filter={filter}
        setFilter={setFilter}
        width={width}
      />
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
