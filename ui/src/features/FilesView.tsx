import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  ArrowDownToLine, ArrowUp, ArrowUpFromLine, Eye, File, FilePen, Folder, FolderPlus, House, KeyRound, ListChecks, Pencil, RefreshCw, ShieldAlert,
  PlugZap, Trash2, Upload, X,
} from "lucide-react";
import * as api from "../api/commands";
import type { FileEntry, TransferDirection } from "../api/records";
import { Button, DialogsShown, IconButton, Modal } from "../components/ui";
import { Listbox } from "../components/Listbox";
import { displayPath, formatSize, joinPath, modeText, parentPath, parseModeText, parsePermissions, planRename, transferPercent, visibleEntries, type Conflict } from "../lib/files";
import { parseHostKeyChallenge } from "../lib/paneConnection";
import { queueTransfers, type ConflictReply, type QueueOutcome, type Source } from "../lib/transferQueue";
import { errorText } from "../lib/errors";
import { carriesFiles, DROP_TARGET, onDropAt, type DesktopDrop } from "../lib/desktopDrop";
import { localFiles, remoteFiles, type FileSource, type SideKind } from "../lib/fileSource";
import { MIN_PATH_BOX, sideColumns, sidesTakeTurns, toolbarIconsOnly, useWidth } from "../lib/layout";
import { openFileDialog } from "../platform/bridge";
import { IDLE, useFileConns } from "../stores/fileConnections";
import { usePrefs, useT } from "../stores/prefs";
import { isFinal, onTransferCompleted, useTransfers, type TransferTask } from "../stores/transfers";
import type { Tab } from "../stores/workspace";

/** The drag type that carries a side's chosen paths to the other side. */
export const DRAG_TYPE = "application/x-tarnfield-paths";

// The editor loads with the first file opened in it.
const RemoteTextEditor = lazy(() => import("../components/RemoteTextEditor").then((m) => ({ default: m.RemoteTextEditor })));

export interface FilesViewProps {
  tab: Tab;
  visible: boolean;
  /** Split view shows the remote side alone until the local one is asked for. */
  showLocal: boolean;
  /** Opens the remote text editor on a file of this connection. */
  onOpenText?: (connId: string, path: string) => void;
}

interface Listing {
  dir: string | null;
  entries: FileEntry[];
  error: string | null;
  loading: boolean;
}

/** One side's listing; only the newest request may change it. */
function useListing() {
  const [state, setState] = useState<Listing>({ dir: null, entries: [], error: null, loading: false });
  const seq = useRef(0);
  const current = useRef(state);
  current.current = state;
  const load = useCallback(async (path: string, fetch: (p: string) => Promise<FileEntry[]>, accept: () => boolean = () => true) => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const entries = await fetch(path);
      if (mine !== seq.current || !accept()) return false;
      setState({ dir: path, entries, error: null, loading: false });
      return true;
    } catch (err) {
      if (mine !== seq.current || !accept()) return false;
      setState((s) => ({ ...s, error: errorText(err), loading: false }));
      return false;
    }
  }, []);
  const setError = useCallback((error: string | null) => setState((s) => ({ ...s, error })), []);
  return { listing: state, current, load, setError };
}

/** The source a side lists from at the moment, and the key that tells it from the next one. */
interface SideSource {
  files: FileSource;
  key: string;
}

const localSide = (): SideSource => ({ files: localFiles, key: "local" });

/**
 * One side of the view: its listing and a lister of its current source.
 * `sourceNow` and `listed` must be stable; a listing that comes back after the
 * source changed is dropped.
 */
function useFileSide(sourceNow: () => SideSource | null, listed?: (key: string, path: string) => void) {
  const side = useListing();
  const { load } = side;
  const list = useCallback(
    async (path: string) => {
      const now = sourceNow();
      if (!now) return false;
      const ok = await load(path, now.files.list, () => sourceNow()?.key === now.key);
      if (ok) listed?.(now.key, path);
      return ok;
    },
    [load, sourceNow, listed],
  );
  return { ...side, list };
}

type Pending =
  | { kind: "mkdir"; side: SideKind }
  | { kind: "rename"; side: SideKind; entry: FileEntry }
  | { kind: "delete"; side: SideKind; entries: FileEntry[] }
  | { kind: "chmod"; entry: FileEntry }
  | null;

let dragSide: SideKind | null = null;

export default function FilesView({ tab, visible, showLocal, onOpenText }: FilesViewProps) {
  const t = useT();
  const conn = useFileConns((s) => s.conns[tab.id] ?? IDLE);
  const ensure = useFileConns((s) => s.ensure);
  const reconnect = useFileConns((s) => s.reconnect);
  const prefs = usePrefs((s) => s.prefs);
  const remoteSide = useCallback((): SideSource | null => {
    const id = useFileConns.getState().conns[tab.id]?.connId;
    return id ? { files: remoteFiles(id), key: id } : null;
  }, [tab.id]);
  const remoteListed = useCallback((id: string, path: string) => useFileConns.getState().setCurrentDir(tab.id, id, path), [tab.id]);
  const local = useFileSide(localSide);
  const remote = useFileSide(remoteSide, remoteListed);
  const [home, setHome] = useState<string | null>(null);
  const [drives, setDrives] = useState<string[]>([]);
  const [pending, setPending] = useState<Pending>(null);
  const [conflict, setConflict] = useState<{ id: number; conflict: Conflict; several: boolean; resolve: (r: ConflictReply) => void } | null>(null);
  const questions = useRef(0);
  const [panelOpen, setPanelOpen] = useState(false);
  /** What the view has to say that belongs to neither side: what a batch left out, a drop it could not take. */
  const [notice, setNotice] = useState<string | null>(null);
  const [desktopDragOver, setDesktopDragOver] = useState(false);
  const viewRef = useRef<HTMLDivElement>(null);
  const [editing, setEditing] = useState<{ connId: string; path: string } | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const withLocal = showLocal || localOpen;
  const sidesRef = useRef<HTMLDivElement>(null);
  // Too narrow for both: the sides take turns, switched in the footer.
  const sidesWidth = useWidth(sidesRef);
  const turns = withLocal && sidesTakeTurns(sidesWidth);
  const [front, setFront] = useState<SideKind>("remote");
  const queueChain = useRef<Promise<void>>(Promise.resolve());
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const connId = conn.status === "connected" ? conn.connId : null;
  const isSsh = tab.kind === "ssh";

  // Connect when shown idle, and again when shown after a failure; a failure
  // while in sight waits for "Retry Connection" instead of trying in a loop.
  const wasVisible = useRef(false);
  useEffect(() => {
    const cameIntoView = visible && !wasVisible.current;
    wasVisible.current = visible;
    if (!visible || tab.filesWaitForPane) return;
    if (conn.status === "idle" || (conn.status === "error" && cameIntoView)) ensure(tab.id);
  }, [visible, conn.status, ensure, tab.id, tab.filesWaitForPane]);

  // The listers and latest states are stable across renders.
  const { list: listLocal, current: localNow } = local;
  const { list: listRemote, current: remoteNow } = remote;

  const sides = { local, remote };
  // A remote side without a connection has nothing to act on.
  const sourceOf: Record<SideKind, FileSource | null> = { local: localFiles, remote: connId ? remoteFiles(connId) : null };

  // Local side: home and drives together, then the preferred folder, else home.
  useEffect(() => {
    let live = true;
    void Promise.all([api.getLocalHomeDir().catch(() => null), api.listLocalDrives().catch(() => [] as string[])]).then(async ([h, d]) => {
      if (!live) return;
      setHome(h);
      setDrives(d);
      const preferred = usePrefs.getState().prefs.localFolder.trim();
      const start = preferred || h || "/";
      const ok = await listLocal(start);
      if (!ok && live && preferred && h && preferred !== h) await listLocal(h);
    });
    return () => {
      live = false;
    };
  }, [listLocal]);

  // Remote side: once connected, the folder the tab last showed, else where the connection starts.
  useEffect(() => {
    if (!connId) return;
    const c = useFileConns.getState().conns[tab.id];
    void listRemote(c?.currentRemoteDir ?? c?.initialRemoteDir ?? "/");
  }, [connId, listRemote, tab.id]);

  useEffect(
    () =>
      onTransferCompleted((task) => {
        if (task.tabId !== tab.id) return;
        if (task.direction === "download" && localNow.current.dir === parentPath(task.localPath)) void listLocal(localNow.current.dir);
        if (task.direction === "upload" && remoteNow.current.dir === parentPath(task.remotePath) && task.connId === useFileConns.getState().conns[tab.id]?.connId)
          void listRemote(remoteNow.current.dir);
      }),
    [tab.id, listLocal, listRemote, localNow, remoteNow],
  );

  const runTransfers = (direction: TransferDirection, sources: Source[]) => {
    const id = connId;
    if (!id || sources.length === 0) return;
    const upload = direction === "upload";
    const [from, to] = upload ? [localFiles, remoteFiles(id)] : [remoteFiles(id), localFiles];
    const dest = sides[to.kind].current.current;
    if (dest.dir === null) return;
    const destDir = dest.dir;
    const destListing = dest.entries;
    const toSide = sides[to.kind];
    // A folder made where the side is looking shows there at once, not after a Refresh.
    const shownHere = parentPath(joinPath(destDir, "_"));
    const makeDestDir = async (path: string) => {
      try {
        return await to.mkdir(path);
      } finally {
        if (parentPath(path) === shownHere && toSide.current.current.dir === destDir) void toSide.list(destDir);
      }
    };
    const report = (o: QueueOutcome) => {
      const said = [o.leftOut > 0 ? t.files.leftOut(o.queued, o.leftOut, o.leftOutAtLeast) : null, o.tooDeep > 0 ? t.files.tooDeep(o.tooDeep) : null];
      if (said.some((x) => x)) setNotice(said.filter((x) => x).join(" "));
    };
    queueChain.current = queueChain.current.then(() =>
      queueTransfers(sources, {
        direction,
        connId: id,
        destDir,
        destListing,
        pending: () => useTransfers.getState().tasks.filter((x) => !isFinal(x.status)),
        isSourceDir: from.isDir,
        listSource: from.list,
        makeDestDir,
        listDest: to.list,
        ask: (c, several) => new Promise<ConflictReply>((resolve) => setConflict({ id: ++questions.current, conflict: c, several, resolve })),
        usable: () => {
          const c = useFileConns.getState().conns[tab.id];
          return c?.status === "connected" && c.connId === id;
        },
        start: (x) => {
          useTransfers.getState().enqueue({ ...x, connId: id, tabId: tab.id, direction });
          if (usePrefs.getState().prefs.openTransferQueue && visibleRef.current) setPanelOpen(true);
        },
      }).then(report, () => {}),
    );
  };

  const transferFrom = (side: SideKind, paths: string[]) => {
    const from = sourceOf[side];
    if (!from) return;
    const entries = sides[side].current.current.entries;
    runTransfers(from.sendsAs, paths.map((p) => from.transferSource(p, entries.find((x) => x.path === p))));
  };

  const uploadDialog = async () => {
    const dir = remote.current.current.dir;
    if (!dir) return;
    let picked: string | string[] | null;
    try {
      picked = await openFileDialog({ title: t.files.uploadTitle(tab.title, displayPath(dir)), multiple: true });
    } catch (err) {
      // The shell refuses a pick it cannot hand over as itself (a name that is not UTF-8).
      remote.setError(errorText(err));
      return;
    }
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    runTransfers("upload", paths.map((p) => ({ path: p })));
  };

  const relist = (side: SideKind) => {
    const dir = sides[side].current.current.dir;
    if (!dir) return Promise.resolve(false);
    return sides[side].list(dir);
  };

  const sideError = (side: SideKind) => sides[side].setError;

  const run = async (side: SideKind, op: () => Promise<unknown>) => {
    try {
      await op();
      await relist(side);
    } catch (err) {
      await relist(side);
      sideError(side)(errorText(err));
    }
  };

  const submitName = (name: string) => {
    const p = pending;
    setPending(null);
    if (!p || (p.kind !== "mkdir" && p.kind !== "rename")) return;
    const listing = sides[p.side].current.current;
    const source = sourceOf[p.side];
    if (p.kind === "mkdir") {
      // The name as typed, as for a rename: " a" and "a" are two names.
      if (!name || !listing.dir) return;
      const path = joinPath(listing.dir, name);
      void run(p.side, () => (source ? source.mkdir(path) : Promise.reject("")));
    } else {
      // The name as typed, beside the entry itself: trimming would rename " a" to "a".
      const plan = planRename(p.entry, name, listing.entries);
      if (plan.kind === "exists") sideError(p.side)(t.files.renameExists(name));
      if (plan.kind !== "move") return;
      const to = plan.to;
      void run(p.side, () => (source ? source.rename(p.entry.path, to) : Promise.reject("")));
    }
  };

  const confirmDelete = async () => {
    const p = pending;
    setPending(null);
    if (!p || p.kind !== "delete") return;
    const source = sourceOf[p.side];
    // In order; the first failure stops the rest.
    await run(p.side, async () => {
      for (const e of p.entries) if (source) await source.remove(e.path, e.isDir);
    });
  };

  const applyChmod = (mode: number) => {
    const p = pending;
    setPending(null);
    if (!p || p.kind !== "chmod" || !connId) return;
    const id = connId;
    void run("remote", () => api.remoteChmod(id, p.entry.path, mode));
  };

  // Files dropped from the desktop anywhere on the view (either side, the
  // transfers) go to the remote folder, through the same queue.
  const desktopDrop = useRef<(d: DesktopDrop) => void>(() => {});
  desktopDrop.current = (d) => {
    setDesktopDragOver(false);
    if (!visibleRef.current) return;
    if (!connId || remote.current.current.dir === null) {
      setNotice(t.files.dropNotConnected);
      return;
    }
    // Said above both sides, where the listing that follows the uploads does not wipe it away.
    setNotice(d.refused.length > 0 ? t.files.dropRefused(d.refused.join(", ")) : null);
    runTransfers("upload", d.paths.map((path) => ({ path })));
  };
  useEffect(() => onDropAt(`files:${tab.id}`, (d) => desktopDrop.current(d)), [tab.id]);
  useDesktopDragHint(viewRef, setDesktopDragOver);

  const taskCount = useTransfers((s) => s.tasks.filter((x) => x.tabId === tab.id && !isFinal(x.status)).length);

  return (
    <div ref={viewRef} className="relative flex h-full min-h-0 flex-col" data-testid="files-view" {...{ [DROP_TARGET]: `files:${tab.id}` }}>
      {notice && (
        <div role="status" data-testid="files-notice" className="selectable mx-1 mt-1 flex shrink-0 items-start gap-2 rounded-md border border-amber-line bg-amber-soft px-3 py-1.5 text-[12px] text-amber-fg">
          <span className="min-w-0 flex-1">{notice}</span>
          <IconButton label={t.files.dismiss} className="!h-5 !w-5 shrink-0" onClick={() => setNotice(null)}>
            <X size={12} />
          </IconButton>
        </div>
      )}
      <div ref={sidesRef} className="flex min-h-0 flex-1 gap-1 p-1">
        {withLocal && (
          <FileSide
            kind="local"
            hidden={turns && front !== "local"}
            title={t.files.local}
            listing={local.listing}
            homeDir={home}
            drives={drives}
            showHiddenDefault={prefs.showHiddenFiles}
            onList={(p) => void listLocal(p)}
            onTransfer={(paths) => transferFrom("local", paths)}
            canTransfer={!!connId}
            onDropPaths={(paths) => transferFrom("remote", paths)}
            acceptsDrops={!!connId && local.listing.dir !== null}
            onOperation={setPending}
            transferLabel={t.files.upload}
          />
        )}
        {conn.status === "connected" ? (
          <FileSide
            kind="remote"
            hidden={turns && front !== "remote"}
            title={t.files.remote}
            subtitle={tab.title}
            listing={remote.listing}
            homeDir={conn.initialRemoteDir}
            drives={[]}
            showHiddenDefault={prefs.showHiddenFiles}
            onList={(p) => void listRemote(p)}
            onTransfer={(paths) => transferFrom("remote", paths)}
            canTransfer={withLocal && local.listing.dir !== null}
            onDropPaths={(paths) => transferFrom("local", paths)}
            acceptsDrops={!!connId}
            onOperation={setPending}
            transferLabel={t.files.download}
            extra={
              <>
                <IconButton label={t.files.uploadDialog} onClick={() => void uploadDialog()} data-testid="upload-dialog">
                  <Upload size={14} />
                </IconButton>
                <IconButton label={t.files.reconnect} onClick={() => reconnect(tab.id)}>
                  <PlugZap size={14} />
                </IconButton>
              </>
            }
            canChmod={isSsh}
            onReconnect={() => reconnect(tab.id)}
            onEdit={isSsh && connId ? (e) => (onOpenText ? onOpenText(connId, e.path) : setEditing({ connId, path: e.path })) : undefined}
          />
        ) : (
          turns && front !== "remote" ? null : <ConnectionCard status={conn.status} error={conn.error} onRetry={() => reconnect(tab.id)} />
        )}
      </div>
      {/* Below the sides, not over them: every column of both stays in sight. */}
      {panelOpen && <TransferPanel tabId={tab.id} onClose={() => setPanelOpen(false)} />}
      <div className="flex h-8 shrink-0 items-center justify-end gap-3 whitespace-nowrap border-t border-line-subtle px-3 text-[12px] text-fg-3">
        {turns && (
          <div className="mr-auto flex items-center gap-0.5 rounded-md border border-line p-0.5" role="group">
            {(["local", "remote"] as const).map((k) => (
              <button
                key={k}
                type="button"
                aria-pressed={front === k}
                onClick={() => setFront(k)}
                data-testid={`side-toggle-${k}`}
                className={`h-5 rounded px-2 ${front === k ? "bg-elevated text-fg" : "hover:text-fg-2"}`}
              >
                {t.files[k]}
              </button>
            ))}
          </div>
        )}
        {!showLocal && (
          <label className="flex items-center gap-1.5">
            <input type="checkbox" checked={localOpen} onChange={(e) => setLocalOpen(e.target.checked)} data-testid="show-local" />
            {t.files.local}
          </label>
        )}
        <button type="button" className="flex items-center gap-1.5 hover:text-fg-2" onClick={() => setPanelOpen(!panelOpen)} data-testid="transfers-toggle">
          <ListChecks size={13} />
          {t.files.transfers}
          {taskCount > 0 && <span className="rounded bg-sky-soft px-1.5 text-sky-fg">{taskCount}</span>}
        </button>
      </div>
      {desktopDragOver && (
        <div aria-hidden="true" data-testid="drop-hint" className="pointer-events-none absolute inset-1 z-20 flex items-center justify-center rounded-lg border-2 border-dashed border-sky-line bg-overlay">
          <div className="flex max-w-[80%] items-center gap-2 rounded-lg border border-line bg-modal px-4 py-2.5 text-[13px] text-fg" style={{ boxShadow: "var(--qorv-shadow)" }}>
            <Upload size={15} className="shrink-0 text-sky-fg" />
            <span className="min-w-0 truncate">
              {connId && remote.listing.dir !== null ? t.files.dropHere(displayPath(remote.listing.dir)) : t.files.dropNotConnected}
            </span>
          </div>
        </div>
      )}
      {editing && (
        // Over the whole view, so the sides keep their size and place underneath.
        <div className="absolute inset-0 z-30" data-testid="editor-layer">
          <Suspense fallback={null}>
            <RemoteTextEditor
              connectionId={editing.connId}
              path={editing.path}
              active={visible}
              onClose={() => setEditing(null)}
              onSaved={() => {
                const dir = remote.current.current.dir;
                if (dir) void listRemote(dir);
              }}
            />
          </Suspense>
        </div>
      )}

      {/* In a hidden tab its dialogs hold nothing up. */}
      <DialogsShown.Provider value={visible}>
      {pending?.kind === "mkdir" && <NameDialog title={t.files.newFolder} label={t.files.folderName} initial="" onSubmit={submitName} onCancel={() => setPending(null)} />}
      {pending?.kind === "rename" && <NameDialog title={t.files.rename} label={t.files.newName} initial={pending.entry.name} onSubmit={submitName} onCancel={() => setPending(null)} />}
      {pending?.kind === "delete" && (
        <Modal
          title={t.files.deleteTitle}
          tone="danger"
          onClose={() => setPending(null)}
          width={460}
          footer={
            <>
              <Button variant="ghost" data-autofocus onClick={() => setPending(null)}>{t.files.cancel}</Button>
              <Button variant="danger" onClick={() => void confirmDelete()} data-testid="confirm-delete">{t.files.delete}</Button>
            </>
          }
        >
          <ul className="selectable mb-3 max-h-40 overflow-auto font-mono text-[12px] text-fg">
            {pending.entries.map((e) => (
              <li key={e.path} className="whitespace-pre-wrap">{displayPath(e.path)}</li>
            ))}
          </ul>
          <p className="text-[12.5px] leading-relaxed text-fg-2">{t.files.deleteWarning}</p>
        </Modal>
      )}
      {pending?.kind === "chmod" && <PermissionsDialog entry={pending.entry} onApply={applyChmod} onCancel={() => setPending(null)} />}
      {conflict && (
        <ConflictDialog
          // A fresh question starts with "for all" unticked.
          key={conflict.id}
          conflict={conflict.conflict}
          several={conflict.several}
          onAnswer={(reply) => {
            conflict.resolve(reply);
            setConflict(null);
          }}
        />
      )}
      </DialogsShown.Provider>
    </div>
  );
}

/**
 * Whether a desktop drag hovers over the view. Each step of a drag fires
 * dragover at whatever is under the pointer, after the enter and leave of that
 * step: the last dragover says where the drag is. A leave that no dragover
 * follows left the page. Counting enters and leaves instead went wrong when
 * WebKit named the formats only after the first enter.
 */
function useDesktopDragHint(view: React.RefObject<HTMLDivElement | null>, setOver: (over: boolean) => void) {
  useEffect(() => {
    let left: ReturnType<typeof setTimeout> | undefined;
    const at = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      clearTimeout(left);
      setOver(!!view.current?.contains(e.target as Node));
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      clearTimeout(left);
      left = setTimeout(() => setOver(false), 120);
    };
    const end = () => {
      clearTimeout(left);
      setOver(false);
    };
    const on: [string, (e: DragEvent) => void][] = [["dragenter", at], ["dragover", at], ["dragleave", leave], ["drop", end], ["dragend", end]];
    for (const [type, f] of on) document.addEventListener(type, f as EventListener, true);
    return () => {
      clearTimeout(left);
      for (const [type, f] of on) document.removeEventListener(type, f as EventListener, true);
    };
  }, [view, setOver]);
}

/** "Destination File Exists": the answer for this file, or for the batch's remaining conflicts too. */
function ConflictDialog(p: { conflict: Conflict; several: boolean; onAnswer: (reply: ConflictReply) => void }) {
  const t = useT();
  const [toAll, setToAll] = useState(false);
  const answer = (a: ConflictReply["answer"]) => p.onAnswer({ answer: a, toAll: p.several && toAll });
  return (
    <Modal
      title={t.files.conflictTitle}
      onClose={() => answer(null)}
      width={440}
      footer={
        <>
          <Button variant="ghost" data-autofocus onClick={() => answer(null)}>{t.files.cancel}</Button>
          <Button onClick={() => answer("keepBoth")} data-testid="keep-both">{t.files.keepBoth}</Button>
          {p.conflict.canOverwrite && (
            <Button variant="danger" onClick={() => answer("overwrite")} data-testid="overwrite">{t.files.overwrite}</Button>
          )}
        </>
      }
    >
      <p className="text-[12.5px] text-fg-2">{t.files.conflictText(p.conflict.name)}</p>
      {p.several && (
        <label className="mt-3 flex items-center gap-2 text-[12px] text-fg-2">
          <input type="checkbox" checked={toAll} onChange={(e) => setToAll(e.target.checked)} data-testid="conflict-to-all" />
          {t.files.applyToAll}
        </label>
      )}
    </Modal>
  );
}

function ConnectionCard({ status, error, onRetry }: { status: string; error: string | null; onRetry: () => void }) {
  const t = useT();
  const [trustError, setTrustError] = useState<string | null>(null);
  if (status !== "error") {
    return (
      <div className="flex flex-1 items-center justify-center rounded-lg border border-line-subtle bg-pane text-[13px] text-fg-3" data-testid="files-connecting">
        {t.files.connecting}
      </div>
    );
  }
  const challenge = error ? parseHostKeyChallenge(error) : null;
  if (challenge) {
    const mismatch = challenge.status === "mismatch";
    const trust = () => {
      setTrustError(null);
      api.trustHostKey(challenge.hostPort, challenge.algorithm, challenge.fingerprint).then(onRetry, (e) => setTrustError(errorText(e)));
    };
    return (
      <div className="flex flex-1 items-center justify-center rounded-lg border border-line-subtle bg-pane p-6">
        <div className={`max-w-md rounded-lg border p-4 ${mismatch ? "border-rose-line bg-rose-soft" : "border-amber-line bg-amber-soft"}`} data-testid="host-key-card">
          <div className="mb-2 flex items-center gap-2 text-[13px] font-semibold text-fg">
            {mismatch ? <ShieldAlert size={15} /> : <KeyRound size={15} />}
            {mismatch ? t.files.mismatchTitle : t.files.unknownKeyTitle}
          </div>
          <p className="mb-2 text-[12px] text-fg-2">{mismatch ? t.files.mismatchText(challenge.hostPort) : t.files.unknownKeyText(challenge.hostPort)}</p>
          <div className="selectable mb-3 break-all font-mono text-[11.5px] text-fg">
            {t.files.fingerprint}: {challenge.algorithm} {challenge.fingerprint}
          </div>
          {trustError && <p role="alert" className="mb-2 text-[12px] text-rose-fg">{trustError}</p>}
          <Button variant="primary" onClick={trust}>{t.files.trustConnect}</Button>
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 rounded-lg border border-line-subtle bg-pane p-6 text-center">
      <p role="alert" className="selectable max-w-md text-[12.5px] text-rose-fg">{error || t.files.connectFailed}</p>
      <Button onClick={onRetry}>{t.files.retry}</Button>
    </div>
  );
}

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

function FileSide(p: SideProps) {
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

function NameDialog(p: { title: string; label: string; initial: string; onSubmit: (name: string) => void; onCancel: () => void }) {
  const t = useT();
  const [value, setValue] = useState(p.initial);
  const [empty, setEmpty] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // The old name selected: typing replaces it, as in a desktop file manager.
  useEffect(() => input.current?.select(), []);
  // An empty name is said, not taken as a cancel: Cancel and Escape are there for that.
  const submit = () => (value.trim() ? p.onSubmit(value) : setEmpty(true));
  return (
    <Modal
      title={p.title}
      onClose={p.onCancel}
      width={400}
      footer={
        <>
          <Button variant="ghost" onClick={p.onCancel}>{t.files.cancel}</Button>
          <Button variant="primary" onClick={submit} data-testid="name-ok">{t.files.ok}</Button>
        </>
      }
    >
      <label className="block">
        <span className="mb-1 block text-[12px] font-medium text-fg-2">{p.label}</span>
        <input
          ref={input}
          data-autofocus
          data-testid="name-input"
          value={value}
          aria-invalid={empty || undefined}
          aria-describedby={empty ? "name-error" : undefined}
          onChange={(e) => {
            setValue(e.target.value);
            setEmpty(false);
          }}
          onKeyDown={(e) => e.key === "Enter" && submit()}
          className="h-8 w-full rounded-md border border-line bg-input px-2 text-[13px] text-fg"
        />
        {empty && <span id="name-error" role="alert" className="mt-1 block text-[11.5px] text-rose-fg">{t.files.nameRequired}</span>}
      </label>
    </Modal>
  );
}

const CLASSES = ["owner", "group", "others"] as const;
const RIGHTS = ["read", "write", "execute"] as const;

export function PermissionsDialog({ entry, onApply, onCancel }: { entry: FileEntry; onApply: (mode: number) => void; onCancel: () => void }) {
  const t = useT();
  const [mode, setMode] = useState(() => parsePermissions(entry.permissions));
  const [octal, setOctal] = useState(() => modeText(parsePermissions(entry.permissions)));
  const setBits = (m: number) => {
    setMode(m);
    setOctal(modeText(m));
  };
  return (
    <Modal
      title={`${t.files.permissions} · ${entry.name}`}
      onClose={onCancel}
      width={380}
      footer={
        <>
          <Button variant="ghost" onClick={onCancel}>{t.files.cancel}</Button>
          <Button variant="primary" onClick={() => onApply(mode)} data-testid="apply-chmod">{t.files.chmod(modeText(mode))}</Button>
        </>
      }
    >
      <table className="mb-3 w-full text-[12px] text-fg-2">
        <thead>
          <tr>
            <th />
            {RIGHTS.map((r) => (
              <th key={r} className="font-medium">{t.files[r]}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {CLASSES.map((c, ci) => (
            <tr key={c}>
              <td className="py-1">{t.files[c]}</td>
              {RIGHTS.map((r, ri) => {
                const bit = 0o400 >> (ci * 3 + ri);
                return (
                  <td key={r} className="text-center">
                    <input
                      type="checkbox"
                      aria-label={`${t.files[c]} ${t.files[r]}`}
                      data-testid={`perm-${c}-${r}`}
                      checked={(mode & bit) !== 0}
                      onChange={(e) => setBits(e.target.checked ? mode | bit : mode & ~bit)}
                    />
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <label className="flex items-center gap-2 text-[12px] text-fg-2">
        {t.files.octal}
        <input
          data-testid="perm-octal"
          value={octal}
          maxLength={3}
          onChange={(e) => {
            setOctal(e.target.value);
            const m = parseModeText(e.target.value);
            if (m !== null) setMode(m);
          }}
          className="h-7 w-16 rounded-md border border-line bg-input px-2 font-mono text-[13px] text-fg"
        />
      </label>
    </Modal>
  );
}

export function TransferPanel({ tabId, onClose }: { tabId: string; onClose: () => void }) {
  const t = useT();
  const tasks = useTransfers((s) => s.tasks);
  const cancel = useTransfers((s) => s.cancel);
  const clearFinished = useTransfers((s) => s.clearFinished);
  const mine = tasks.filter((x) => x.tabId === tabId);
  const active = mine.filter((x) => !isFinal(x.status)).length;
  return (
    <div className="mx-1 mb-1 flex max-h-[40%] min-h-[96px] shrink-0 flex-col rounded-lg border border-line bg-pane" data-testid="transfer-panel">
      <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2 text-[12px]">
        <span className="font-semibold text-fg">{t.transfers.title}</span>
        <span className="text-fg-3" data-testid="transfers-active">{t.transfers.active(active)}</span>
        <span className="text-fg-3">{t.transfers.total(mine.length)}</span>
        <div className="flex-1" />
        <button type="button" className="text-fg-3 hover:text-fg-2" onClick={() => clearFinished(tabId)} data-testid="clear-finished">
          {t.transfers.clearFinished}
        </button>
        <IconButton label={t.transfers.close} onClick={onClose}>
          <X size={14} />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {mine.length === 0 && <div className="p-4 text-center text-[12px] text-fg-3">{t.transfers.none}</div>}
        {mine.map((task) => (
          <TransferRow key={task.id} task={task} onCancel={() => cancel(task.id)} />
        ))}
      </div>
    </div>
  );
}

function TransferRow({ task, onCancel }: { task: TransferTask; onCancel: () => void }) {
  const t = useT();
  const percent = transferPercent(task.status, task.bytesTransferred, task.totalBytes);
  const cancellable = task.status === "queued" || task.status === "running";
  const tone = task.status === "failed" ? "bg-rose-fg" : task.status === "completed" ? "bg-emerald-fg" : "bg-sky-fg";
  return (
    <div className="border-b border-line-subtle px-3 py-2 text-[12px]" data-testid="transfer-row" data-task={task.id} data-status={task.status}>
      <div className="flex items-center gap-2">
        {task.direction === "upload" ? <ArrowUpFromLine size={13} className="text-fg-3" /> : <ArrowDownToLine size={13} className="text-fg-3" />}
        <span className="min-w-0 flex-1 truncate text-fg" title={displayPath(task.direction === "upload" ? task.remotePath : task.localPath)}>{task.fileName}</span>
        <span className="text-fg-3">{t.transfers.status[task.status]}</span>
        {cancellable && (
          <IconButton label={t.transfers.cancel} onClick={onCancel} data-testid="cancel-transfer">
            <X size={13} />
          </IconButton>
        )}
      </div>
      <div className="mt-1.5 h-1 overflow-hidden rounded bg-elevated">
        <div className={`h-full ${tone}`} style={{ width: `${percent ?? 0}%` }} />
      </div>
      <div className="mt-1 flex gap-3 text-[11px] tabular-nums text-fg-3">
        <span data-testid="transfer-size">
          {formatSize(task.bytesTransferred)}
          {task.totalBytes > 0 ? ` / ${formatSize(task.totalBytes)}` : ""}
        </span>
        {percent !== null && <span data-testid="transfer-percent">{percent}%</span>}
        {task.status === "running" && task.speedBytesPerSec > 0 && <span>{t.transfers.perSecond(formatSize(task.speedBytesPerSec))}</span>}
      </div>
      {task.error && <div role="alert" className="selectable mt-1 text-[11.5px] text-rose-fg">{task.error}</div>}
    </div>
  );
}
