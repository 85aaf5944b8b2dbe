import { lazy, Suspense, useRef, useState } from "react";
import { PlugZap, Upload, X } from "lucide-react";
import { DialogsShown, IconButton } from "../../components/ui";
import { displayPath } from "../../lib/files";
import { DROP_TARGET } from "../../lib/desktopDrop";
import type { SideKind } from "../../lib/fileSource";
import { sidesTakeTurns, useWidth } from "../../lib/layout";
import { usePrefs, useT } from "../../stores/prefs";
import type { Tab } from "../../stores/workspace";
import { ConnectionCard } from "./ConnectionCard";
import { FileDialogs } from "./FileDialogs";
import { FileSide } from "./FileSide";
import { FilesFooter } from "./FilesFooter";
import { TransferPanel } from "./TransferPanel";
import { useFileConnection } from "./useFileConnection";
import { useFileOperations } from "./useFileOperations";
import { useSides } from "./useSides";
import { useTransferStarts } from "./useTransferStarts";
import { useViewDrops } from "./useViewDrops";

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

export default function FilesView({ tab, visible, showLocal, onOpenText }: FilesViewProps) {
  const t = useT();
  const prefs = usePrefs((s) => s.prefs);
  const { conn, connId, reconnect } = useFileConnection(tab, visible);
  const files = useSides(tab.id, connId);
  const { local, remote } = files;
  const ops = useFileOperations(files, connId);
  const [panelOpen, setPanelOpen] = useState(false);
  /** What the view has to say that belongs to neither side: what a batch left out, a drop it could not take. */
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ connId: string; path: string } | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const withLocal = showLocal || localOpen;
  const sidesRef = useRef<HTMLDivElement>(null);
  // Too narrow for both: the sides take turns, switched in the footer.
  const sidesWidth = useWidth(sidesRef);
  const turns = withLocal && sidesTakeTurns(sidesWidth);
  const [front, setFront] = useState<SideKind>("remote");
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const isSsh = tab.kind === "ssh";
  const transfers = useTransferStarts(tab, files, connId, { visible: visibleRef, openPanel: () => setPanelOpen(true), say: setNotice });
  const desktopDragOver = useViewDrops(tab.id, {
    visible,
    visibleNow: visibleRef,
    canUpload: () => !!connId && remote.current.current.dir !== null,
    upload: (paths) => transfers.runTransfers("upload", paths.map((path) => ({ path }))),
    say: setNotice,
  });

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
            homeDir={files.home}
            drives={files.drives}
            showHiddenDefault={prefs.showHiddenFiles}
            onList={(p) => void local.list(p)}
            onTransfer={(paths) => transfers.transferFrom("local", paths)}
            canTransfer={!!connId}
            onDropPaths={(paths) => transfers.transferFrom("remote", paths)}
            acceptsDrops={!!connId && local.listing.dir !== null}
            onOperation={ops.setPending}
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
            onList={(p) => void remote.list(p)}
            onTransfer={(paths) => transfers.transferFrom("remote", paths)}
            canTransfer={withLocal && local.listing.dir !== null}
            onDropPaths={(paths) => transfers.transferFrom("local", paths)}
            acceptsDrops={!!connId}
            onOperation={ops.setPending}
            transferLabel={t.files.download}
            actions={[
              { label: t.files.uploadDialog, icon: <Upload size={14} />, onSelect: () => void transfers.uploadDialog(), testId: "upload-dialog" },
              { label: t.files.reconnect, icon: <PlugZap size={14} />, onSelect: reconnect },
            ]}
            canChmod={isSsh}
            onReconnect={reconnect}
            onEdit={isSsh && connId ? (e) => (onOpenText ? onOpenText(connId, e.path) : setEditing({ connId, path: e.path })) : undefined}
          />
        ) : (
          turns && front !== "remote" ? null : <ConnectionCard status={conn.status} error={conn.error} onRetry={reconnect} />
        )}
      </div>
      {/* Below the sides, not over them: every column of both stays in sight. */}
      {panelOpen && <TransferPanel tabId={tab.id} onClose={() => setPanelOpen(false)} />}
      <FilesFooter
        tabId={tab.id}
        front={turns ? front : null}
        onFront={setFront}
        localSwitch={showLocal ? null : { on: localOpen, set: setLocalOpen }}
        panelOpen={panelOpen}
        onPanel={setPanelOpen}
      />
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
                if (dir) void remote.list(dir);
              }}
            />
          </Suspense>
        </div>
      )}

      {/* In a hidden tab its dialogs hold nothing up. */}
      <DialogsShown.Provider value={visible}>
        <FileDialogs
          pending={ops.pending}
          onCancel={() => ops.setPending(null)}
          onName={ops.submitName}
          onDelete={() => void ops.confirmDelete()}
          onChmod={ops.applyChmod}
          conflict={transfers.conflict}
          onConflict={transfers.answerConflict}
        />
      </DialogsShown.Provider>
    </div>
  );
}
