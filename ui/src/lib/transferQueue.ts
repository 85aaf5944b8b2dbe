// Turns chosen sources into transfers: the conflict question, Keep Both
// names, and bounded folder recursion.
import type { FileEntry, TransferDirection } from "../api/records";
import {
  baseName,
  displayPath,
  entryName,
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

/** An answer, and whether it stands for the batch's remaining conflicts. */
export interface ConflictReply {
  answer: ConflictAnswer;
  toAll: boolean;
}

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
  /** The destination side's listing of a folder a folder transfer goes into. */
  listDest(dir: string): Promise<FileEntry[]>;
  /** `several`: more conflicts may follow in this batch, so an answer may be given for all. */
  ask(conflict: Conflict, several: boolean): Promise<ConflictReply>;
  /** False once the tab no longer uses `connId` or it is not connected. */
  usable(): boolean;
  start(t: { fileName: string; localPath: string; remotePath: string }): void;
}

/** What a batch queued, and what its limits left out (files past the count, folders past the depth). */
export interface QueueOutcome {
  queued: number;
  /** Files left out once the batch had queued its most. */
  leftOut: number;
  /** True when `leftOut` is a floor: counting stopped before the end of the tree. */
  leftOutAtLeast: boolean;
  /** Folders not entered because they lie deeper than the batch descends. */
  tooDeep: number;
}

/** Folders listed to count what a full batch leaves out, beyond those it copied from. */
const COUNT_LISTINGS = 200;

/**
 * Sources are handled in order; resolves once every file is queued or skipped.
 * A file inside a chosen folder meets the same question as a chosen file: a
 * folder copied over an older copy of itself must not replace files unasked.
 * One call is one batch: an answer given for all stands until it returns.
 */
export async function queueTransfers(sources: Source[], deps: QueueDeps): Promise<QueueOutcome> {
  let budget = MAX_QUEUED_FILES;
  const outcome: QueueOutcome = { queued: 0, leftOut: 0, leftOutAtLeast: false, tooDeep: 0 };
  let countListings = COUNT_LISTINGS;
  const upload = deps.direction === "upload";
  // Targets this run has given out: two chosen sources may share a name.
  const claimed = new Set<string>();
  // The answer given for all the batch's remaining conflicts, once given.
  let standing: { answer: ConflictAnswer } | null = null;
  const several = sources.length > 1;
  const taken = (target: string) => claimed.has(target) || targetedByTransfer(deps.pending(), deps.direction, deps.connId, target);

  const begin = (fileName: string, source: string, target: string) => {
    if (!deps.usable() || taken(target)) return;
    if (budget <= 0) {
      outcome.leftOut++;
      return;
    }
    budget--;
    outcome.queued++;
    claimed.add(target);
    const paths = upload ? { localPath: source, remotePath: target } : { localPath: target, remotePath: source };
    deps.start({ fileName, ...paths });
  };

  // One file into `dir`, whose listing is `listing`. Names go over as their
  // own bytes (paths are carried text on both sides), and every comparison is
  // by those bytes, never by the shown name. A promise comes back only while a
  // question waits for its answer: the files that need none queue in one run,
  // so the page draws once for a folder of them, not once for each file.
  const place = (source: string, dir: string, name: string, listing: FileEntry[], inFolder: boolean): Promise<void> | undefined => {
    if (!deps.usable()) return;
    if (budget <= 0) {
      outcome.leftOut++;
      return;
    }
    const target = joinPath(dir, name);
    const conflict = findConflict(name, target, listing, deps.pending(), deps.direction, deps.connId);
    const claimedHere = claimed.has(target);
    if (!conflict && !claimedHere) {
      begin(displayPath(name), source, target);
      return;
    }
    // A target this batch already gave out is never overwritten.
    const question = { name: conflict?.name ?? displayPath(name), canOverwrite: !!conflict?.canOverwrite && !claimedHere };
    const answered = (answer: ConflictAnswer) => {
      if (answer === null || (answer === "overwrite" && !question.canOverwrite)) return;
      if (answer === "overwrite") {
        begin(displayPath(name), source, target);
        return;
      }
      const fileName = keepBothName(name, (c) => listing.some((e) => entryName(e) === c) || taken(joinPath(dir, c)));
      begin(displayPath(fileName), source, joinPath(dir, fileName));
    };
    // Overwrite for all cannot stand where overwriting is not offered: that file is asked about.
    if (standing && (standing.answer !== "overwrite" || question.canOverwrite)) {
      answered(standing.answer);
      return;
    }
    return deps.ask(question, several || inFolder).then((reply) => {
      if (reply.toAll) standing = { answer: reply.answer };
      answered(reply.answer);
    });
  };

  // Past the limit a folder is only counted, so the user learns how much was left out.
  const count = async (srcDir: string, depth: number) => {
    if (countListings-- <= 0) {
      outcome.leftOutAtLeast = true;
      return;
    }
    let entries: FileEntry[];
    try {
      entries = await deps.listSource(srcDir);
    } catch {
      return;
    }
    const usable = entries.filter((e) => isCopyableName(displayPath(entryName(e))));
    outcome.leftOut += usable.filter((e) => !e.isDir).length;
    for (const e of usable) {
      if (!e.isDir) continue;
      if (depth >= MAX_FOLDER_DEPTH) outcome.tooDeep++;
      else await count(e.path, depth + 1);
    }
  };

  const walk = async (srcDir: string, dstDir: string, depth: number) => {
    if (budget <= 0) return count(srcDir, depth);
    await deps.makeDestDir(dstDir).catch(() => {});
    let entries: FileEntry[];
    let existing: FileEntry[];
    try {
      entries = await deps.listSource(srcDir);
      // Without the destination's listing a conflict could not be seen.
      existing = await deps.listDest(dstDir);
    } catch {
      return; // this branch stops; the others go on
    }
    // Escapes read as U+FFFD here: only a bare NUL is refused.
    const usable = entries.filter((e) => isCopyableName(displayPath(entryName(e))));
    for (const e of usable) {
      if (e.isDir) continue;
      const asking = place(e.path, dstDir, entryName(e), existing, true);
      if (asking) await asking;
    }
    for (const e of usable) {
      if (!e.isDir) continue;
      if (depth >= MAX_FOLDER_DEPTH) outcome.tooDeep++;
      else await walk(e.path, joinPath(dstDir, entryName(e)), depth + 1);
    }
  };

  for (const src of sources) {
    if (!deps.usable()) return outcome;
    const name = baseName(src.path);
    if (name === "" || name === "." || name === "..") continue;
    const isDir = src.isDir ?? (await deps.isSourceDir(src.path).catch(() => false));
    if (isDir) {
      await walk(src.path, joinPath(deps.destDir, name), 0);
      continue;
    }
    const asking = place(src.path, deps.destDir, name, deps.destListing, false);
    if (asking) await asking;
  }
  return outcome;
}
