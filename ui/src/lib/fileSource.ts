// One side of the files view as its operations see it: this computer, or one
// remote-file connection. The view asks the side; it does not branch on which.
import * as api from "../api/commands";
import type { FileEntry, TransferDirection } from "../api/records";
import type { Source } from "./transferQueue";

export type SideKind = "local" | "remote";

export interface FileSource {
  readonly kind: SideKind;
  /** What a transfer from this side to the other one is. */
  readonly sendsAs: TransferDirection;
  /** A chosen path as a transfer source, with its listed entry when there is one. */
  transferSource(path: string, listed: FileEntry | undefined): Source;
  list(path: string): Promise<FileEntry[]>;
  /** Whether a path handed in as a transfer source is a folder (a remote listing already says so). */
  isDir(path: string): Promise<boolean>;
  mkdir(path: string): Promise<unknown>;
  rename(from: string, to: string): Promise<unknown>;
  remove(path: string, isDir: boolean): Promise<unknown>;
}

export const localFiles: FileSource = {
  kind: "local",
  sendsAs: "upload",
  // Not listed: asked when the transfer starts.
  transferSource: (path, listed) => (listed ? { path, isDir: listed.isDir } : { path }),
  list: api.listLocalDir,
  isDir: api.isLocalDir,
  mkdir: api.localMkdir,
  rename: api.localRename,
  remove: api.localDelete,
};

export function remoteFiles(connId: string): FileSource {
  return {
    kind: "remote",
    sendsAs: "download",
    // A remote path comes from a listing; one that is not in it is taken as a file.
    transferSource: (path, listed) => ({ path, isDir: listed?.isDir ?? false }),
    list: (path) => api.listRemoteDir(connId, path),
    isDir: async () => false,
    mkdir: (path) => api.remoteMkdir(connId, path),
    rename: (from, to) => api.remoteRename(connId, from, to),
    remove: (path, isDir) => api.remoteDelete(connId, path, isDir),
  };
}
