import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { ListChecks, PlugZap, Upload, X } from "lucide-react";
import * as api from "../../api/commands";
import type { TransferDirection } from "../../api/records";
import { Button, DialogsShown, IconButton, Modal } from "../../components/ui";
import { displayPath, joinPath, parentPath, planRename, type Conflict } from "../../lib/files";
import { queueTransfers, type ConflictReply, type QueueOutcome, type Source } from "../../lib/transferQueue";
import { errorText } from "../../lib/errors";
import { DROP_TARGET, onDropAt, onUnclaimedDrop, type DesktopDrop } from "../../lib/desktopDrop";
import { localFiles, remoteFiles, type FileSource, type SideKind } from "../../lib/fileSource";
import { sidesTakeTurns, useWidth } from "../../lib/layout";
import { openFileDialog } from "../../platform/bridge";
import { IDLE, useFileConns } from "../../stores/fileConnections";
import { usePrefs, useT } from "../../stores/prefs";
import { isFinal, onTransferCompleted, useTransfers } from "../../stores/transfers";
import type { Tab } from "../../stores/workspace";
import { ConflictDialog } from "./ConflictDialog";
import { ConnectionCard } from "./ConnectionCard";
import { FileSide, type Pending } from "./FileSide";
import { NameDialog } from "./NameDialog";
import { PermissionsDialog } from "./PermissionsDialog";
import { TransferPanel } from "./TransferPanel";
import { useDesktopDragHint } from "./useDesktopDragHint";
import { useFileSide, type SideSource } from "./useFileSide";

// The editor loads with the first file opened in it.
const RemoteTextEditor = lazy(() => import("../../components/RemoteTextEditor").then((m) => ({ default: m.RemoteTextEditor })));

export interface FilesViewProps {
  tab: Tab;
  visible: boolean;
  /** Split view shows the remote side alone until the local one is asked for. */
  showLocal: boolean;
  /** Opens the remote text editor on a file of this connection. */
  onOpenText?: (connId: string, path: string) => void;
}

const localSide = (): SideSource => ({ files: localFiles, key: "local" });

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
  // transfers), or while it is shown where nothing else takes them, go to the
  // remote folder, through the same queue.
  const desktopDrop = useRef<(d: DesktopDrop) => void>(() => {});
  desktopDrop.current = (d) => {
    setDesktopDragOver(false);
    if (!visibleRef.current) return;
    if (!connId || remote.current.current.dir === null) {
      setNotice(t.desktopNav.dropNotConnected);
      return;
    }
    // Said above both sides, where the listing that follows the uploads does not wipe it away.
    setNotice(d.refused.length > 0 ? t.desktopNav.dropRefused(d.refused.join(", ")) : null);
    runTransfers("upload", d.paths.map((path) => ({ path })));
  };
  const takeDrop = useCallback((d: DesktopDrop) => desktopDrop.current(d), []);
  useEffect(() => onDropAt(`files:${tab.id}`, takeDrop), [tab.id, takeDrop]);
  useEffect(() => (visible ? onUnclaimedDrop(takeDrop) : undefined), [visible, takeDrop]);
  useDesktopDragHint(takeDrop, setDesktopDragOver);

  const taskCount = useTransfers((s) => s.tasks.filter((x) => x.tabId === tab.id && !isFinal(x.status)).length);

  return (
    <div className="relative flex h-full min-h-0 flex-col" data-testid="files-view" {...{ [DROP_TARGET]: `files:${tab.id}` }}>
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
              {connId && remote.listing.dir !== null ? t.desktopNav.dropHere(displayPath(remote.listing.dir)) : t.desktopNav.dropNotConnected}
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
