// One side of the files view as its operations see it: this computer, or one
// remote-file connection. The view asks the side; it does not branch on which.
import * as api from "../api/commands";
import type { FileEntry } from "../api/records";

export type SideKind = "local" | "remote";

export interface FileSource {
  readonly kind: SideKind;
  list(path: string): Promise<FileEntry[]>;
  /** Whether a path handed in as a transfer source is a folder (a remote listing already says so). */
  isDir(path: string): Promise<boolean>;
  mkdir(path: string): Promise<unknown>;
  rename(from: string, to: string): Promise<unknown>;
  remove(path: string, isDir: boolean): Promise<unknown>;
}

export const localFiles: FileSource = {
  kind: "local",
  list: api.listLocalDir,
  isDir: api.isLocalDir,
  mkdir: api.localMkdir,
  rename: api.localRename,
  remove: api.localDelete,
};

export function remoteFiles(connId: string): FileSource {
  return {
    kind: "remote",
    list: (path) => api.listRemoteDir(connId, path),
    isDir: async () => false,
    mkdir: (path) => api.remoteMkdir(connId, path),
    rename: (from, to) => api.remoteRename(connId, from, to),
    remove: (path, isDir) => api.remoteDelete(connId, path, isDir),
  };
}
