import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import { errorText } from "../../lib/errors";
import { parentPath } from "../../lib/files";
import { localFiles, remoteFiles, type FileSource, type SideKind } from "../../lib/fileSource";
import { useFileConns } from "../../stores/fileConnections";
import { usePrefs } from "../../stores/prefs";
import { onTransferCompleted } from "../../stores/transfers";
import { useFileSide, type SideSource } from "./useFileSide";

const localSide = (): SideSource => ({ files: localFiles, key: "local" });

/**
 * The view's two listings: where each starts, what a finished transfer lists
 * again, and how an operation on a side is followed by a fresh listing of it.
 */
export function useSides(tabId: string, connId: string | null) {
  const remoteSide = useCallback((): SideSource | null => {
    const id = useFileConns.getState().conns[tabId]?.connId;
    return id ? { files: remoteFiles(id), key: id } : null;
  }, [tabId]);
  const remoteListed = useCallback((id: string, path: string) => useFileConns.getState().setCurrentDir(tabId, id, path), [tabId]);
  const local = useFileSide(localSide);
  const remote = useFileSide(remoteSide, remoteListed);
  const [home, setHome] = useState<string | null>(null);
  const [drives, setDrives] = useState<string[]>([]);

  // The listers and latest states are stable across renders.
  const { list: listLocal, current: localNow } = local;
  const { list: listRemote, current: remoteNow } = remote;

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
    const c = useFileConns.getState().conns[tabId];
    void listRemote(c?.currentRemoteDir ?? c?.initialRemoteDir ?? "/");
  }, [connId, listRemote, tabId]);

  useEffect(
    () =>
      onTransferCompleted((task) => {
        if (task.tabId !== tabId) return;
        if (task.direction === "download" && localNow.current.dir === parentPath(task.localPath)) void listLocal(localNow.current.dir);
        if (task.direction === "upload" && remoteNow.current.dir === parentPath(task.remotePath) && task.connId === useFileConns.getState().conns[tabId]?.connId)
          void listRemote(remoteNow.current.dir);
      }),
    [tabId, listLocal, listRemote, localNow, remoteNow],
  );

  const sides = { local, remote };
  // A remote side without a connection has nothing to act on.
  const sourceOf: Record<SideKind, FileSource | null> = { local: localFiles, remote: connId ? remoteFiles(connId) : null };

  const relist = (side: SideKind) => {
    const dir = sides[side].current.current.dir;
    if (!dir) return Promise.resolve(false);
    return sides[side].list(dir);
  };

  /** Runs an operation on a side, then lists it again; a failure shows on that side after the listing. */
  const run = async (side: SideKind, op: () => Promise<unknown>) => {
    try {
      await op();
      await relist(side);
    } catch (err) {
      await relist(side);
      sides[side].setError(errorText(err));
    }
  };

  return { local, remote, sides, sourceOf, home, drives, run };
}

export type Sides = ReturnType<typeof useSides>;
