// Turns chosen sources into transfers: the conflict question for plain files,
// Keep Both names, and bounded folder recursion.
import type { FileEntry, TransferDirection } from "../api/records";
import {
  baseName,
  displayPath,
  findConflict,
  isCopyableName,
  joinPath,
  keepBothName,
  localName,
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
  // Targets this run has given out: two remote names may map to one local
  // name (bytes that are not UTF-8 read as U+FFFD), and one must not
  // overwrite the other.
  const claimed = new Set<string>();
  const taken = (target: string) => claimed.has(target) || targetedByTransfer(deps.pending(), deps.direction, deps.connId, target);
  // The name a source gets on the destination side; the source's own path is never rebuilt from it.
  const destName = (sourceName: string) => (upload ? sourceName : localName(sourceName));

  const begin = (fileName: string, source: string, target: string) => {
    if (budget <= 0 || !deps.usable() || taken(target)) return;
    budget--;
    claimed.add(target);
    const paths = upload ? { localPath: source, remotePath: target } : { localPath: target, remotePath: source };
    deps.start({ fileName, ...paths });
  };

  // A free target in `dir` for `name`, renamed the Keep Both way when another source of this run holds it.
  const freeTarget = (dir: string, name: string) => {
    let target = joinPath(dir, name);
    if (taken(target)) target = joinPath(dir, keepBothName(name, (c) => taken(joinPath(dir, c))));
    return target;
  };

  // A listed entry's own name, from its path: never rebuilt from the shown name.
  const entryName = (e: FileEntry) => destName(e.path.slice(e.path.lastIndexOf("/") + 1));

  const walk = async (srcDir: string, dstDir: string, depth: number) => {
    await deps.makeDestDir(dstDir).catch(() => {});
    let entries: FileEntry[];
    try {
      entries = await deps.listSource(srcDir);
    } catch {
      return; // this branch stops; the others go on
    }
    const usable = entries.filter((e) => isCopyableName(entryName(e)));
    for (const e of usable) {
      if (e.isDir) continue;
      const target = freeTarget(dstDir, entryName(e));
      begin(displayPath(baseName(target)), e.path, target);
    }
    if (depth >= MAX_FOLDER_DEPTH) return;
    for (const e of usable) {
      if (budget <= 0) return;
      if (!e.isDir) continue;
      const target = freeTarget(dstDir, entryName(e));
      claimed.add(target);
      await walk(e.path, target, depth + 1);
    }
  };

  for (const src of sources) {
    if (budget <= 0 || !deps.usable()) return;
    const sourceName = baseName(src.path);
    if (sourceName === "" || sourceName === "." || sourceName === "..") continue;
    const name = destName(sourceName);
    const isDir = src.isDir ?? (await deps.isSourceDir(src.path).catch(() => false));
    if (isDir) {
      await walk(src.path, joinPath(deps.destDir, name), 0);
      continue;
    }
    let target = joinPath(deps.destDir, name);
    let fileName = name;
    const conflict = findConflict(name, target, deps.destListing, deps.pending(), deps.direction, deps.connId);
    const claimedHere = claimed.has(target);
    if (conflict || claimedHere) {
      const answer = await deps.ask(conflict ?? { name, canOverwrite: false });
      if (answer === null || (answer === "overwrite" && (!conflict?.canOverwrite || claimedHere))) continue;
      if (answer === "keepBoth") {
        fileName = keepBothName(name, (c) => deps.destListing.some((e) => e.name === c) || taken(joinPath(deps.destDir, c)));
        target = joinPath(deps.destDir, fileName);
      }
    }
    begin(displayPath(fileName), src.path, target);
  }
}
