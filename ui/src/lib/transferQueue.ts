// Turns chosen sources into transfers: the conflict question for plain files,
// Keep Both names, and bounded folder recursion.
import type { FileEntry, TransferDirection } from "../api/records";
import {
  baseName,
  findConflict,
  isCopyableName,
  joinPath,
  keepBothName,
  MAX_FOLDER_DEPTH,
  MAX_QUEUED_FILES,
  targetedByTransfer,
  type Conflict,
  type PendingTarget,
} from "./files";

export type ConflictAnswer = "overwrite" | "keepBoth" | null;

export interface Source {
  path: string;
  /** Known from a listing; asked for otherwise. */
  isDir?: boolean;
}

export interface QueueDeps {
  direction: TransferDirection;
  connId: string;
  destDir: string;
  /** The destination side's listing of `destDir`. */
  destListing: FileEntry[];
  /** Transfers not yet final, read afresh before each start. */
  pending(): PendingTarget[];
  isSourceDir(path: string): Promise<boolean>;
  listSource(dir: string): Promise<FileEntry[]>;
  makeDestDir(path: string): Promise<unknown>;
  ask(conflict: Conflict): Promise<ConflictAnswer>;
  /** False once the tab no longer uses `connId` or it is not connected. */
  usable(): boolean;
  start(t: { fileName: string; localPath: string; remotePath: string }): void;
}

/** Sources are handled in order; resolves once every file is queued or skipped. */
export async function queueTransfers(sources: Source[], deps: QueueDeps): Promise<void> {
  let budget = MAX_QUEUED_FILES;
  const upload = deps.direction === "upload";

  const begin = (fileName: string, source: string, target: string) => {
    if (budget <= 0 || !deps.usable() || targetedByTransfer(deps.pending(), deps.direction, deps.connId, target)) return;
    budget--;
    const paths = upload ? { localPath: source, remotePath: target } : { localPath: target, remotePath: source };
    deps.start({ fileName, ...paths });
  };

  const walk = async (srcDir: string, dstDir: string, depth: number) => {
    await deps.makeDestDir(dstDir).catch(() => {});
    let entries: FileEntry[];
    try {
      entries = await deps.listSource(srcDir);
    } catch {
      return; // this branch stops; the others go on
    }
    const usable = entries.filter((e) => isCopyableName(e.name));
    for (const e of usable) if (!e.isDir) begin(e.name, joinPath(srcDir, e.name), joinPath(dstDir, e.name));
    if (depth >= MAX_FOLDER_DEPTH) return;
    for (const e of usable) {
      if (budget <= 0) return;
      if (e.isDir) await walk(joinPath(srcDir, e.name), joinPath(dstDir, e.name), depth + 1);
    }
  };

  for (const src of sources) {
    if (budget <= 0 || !deps.usable()) return;
    const name = baseName(src.path);
    if (name === "" || name === "." || name === "..") continue;
    const isDir = src.isDir ?? (await deps.isSourceDir(src.path).catch(() => false));
    if (isDir) {
      await walk(src.path, joinPath(deps.destDir, name), 0);
      continue;
    }
    let target = joinPath(deps.destDir, name);
    let fileName = name;
    const conflict = findConflict(name, target, deps.destListing, deps.pending(), deps.direction, deps.connId);
    if (conflict) {
      const answer = await deps.ask(conflict);
      if (answer === null || (answer === "overwrite" && !conflict.canOverwrite)) continue;
      if (answer === "keepBoth") {
        fileName = keepBothName(name, (c) =>
          deps.destListing.some((e) => e.name === c) ||
          targetedByTransfer(deps.pending(), deps.direction, deps.connId, joinPath(deps.destDir, c)),
        );
        target = joinPath(deps.destDir, fileName);
      }
    }
    begin(fileName, src.path, target);
  }
}
