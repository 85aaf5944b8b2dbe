import { useRef, useState, type RefObject } from "react";
import type { TransferDirection } from "../../api/records";
import { errorText } from "../../lib/errors";
import { displayPath, joinPath, parentPath, type Conflict } from "../../lib/files";
import { localFiles, remoteFiles, type SideKind } from "../../lib/fileSource";
import { queueTransfers, type ConflictReply, type QueueOutcome, type Source } from "../../lib/transferQueue";
import { openFileDialog } from "../../platform/bridge";
import { useFileConns } from "../../stores/fileConnections";
import { usePrefs, useT } from "../../stores/prefs";
import { isFinal, useTransfers } from "../../stores/transfers";
import type { Tab } from "../../stores/workspace";
import type { Sides } from "./useSides";

export interface ConflictQuestion {
  id: number;
  conflict: Conflict;
  several: boolean;
  resolve: (r: ConflictReply) => void;
}

interface Options {
  /** Whether the view is shown now: only a shown view opens the transfer panel. */
  visible: RefObject<boolean>;
  openPanel(): void;
  /** What a batch left out, said above both sides. */
  say(text: string): void;
}

/**
 * Starting transfers from the view: each batch waits for the one before it,
 * asks about conflicts one at a time, and starts only on the connection it
 * was planned for.
 */
export function useTransferStarts(tab: Tab, { sides, sourceOf, remote }: Sides, connId: string | null, o: Options) {
  const t = useT();
  const [conflict, setConflict] = useState<ConflictQuestion | null>(null);
  const questions = useRef(0);
  const queueChain = useRef<Promise<void>>(Promise.resolve());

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
    const report = (q: QueueOutcome) => {
      const said = [q.leftOut > 0 ? t.files.leftOut(q.queued, q.leftOut, q.leftOutAtLeast) : null, q.tooDeep > 0 ? t.files.tooDeep(q.tooDeep) : null];
      if (said.some((x) => x)) o.say(said.filter((x) => x).join(" "));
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
          if (usePrefs.getState().prefs.openTransferQueue && o.visible.current) o.openPanel();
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

  const answerConflict = (reply: ConflictReply) => {
    conflict?.resolve(reply);
    setConflict(null);
  };

  return { runTransfers, transferFrom, uploadDialog, conflict, answerConflict };
}
