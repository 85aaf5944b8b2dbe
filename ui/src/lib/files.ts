// Pure rules of the files view: paths, names, sizes, permissions and the
// conflict test. Both sides use "/" here: this build runs on Linux only.
import type { FileEntry, TransferDirection } from "../api/records";

/** A folder transfer goes no deeper than this below the chosen folder. */
export const MAX_FOLDER_DEPTH = 12;
/** Files one drop or selection may queue. */
export const MAX_QUEUED_FILES = 500;

/**
 * Paths arrive as the bytes of their names carried in text, remote and local
 * alike: valid UTF-8 as is, every other byte as NUL and two upper-case hex
 * digits. They are opaque here: joined and split on "/" and handed back
 * unchanged, never rebuilt from a shown name, so a copy keeps a name's own
 * bytes on the other side. What the user reads shows each escaped byte as
 * U+FFFD.
 */
const ESCAPED_BYTE = /\0[0-9A-F]{2}/g;

export function displayPath(path: string): string {
  return path.replace(ESCAPED_BYTE, "\uFFFD");
}

/** A listed entry's own name, from its path: never the shown name. */
export function entryName(e: FileEntry): string {
  return e.path.slice(e.path.lastIndexOf("/") + 1);
}

export function joinPath(dir: string, name: string): string {
  const base = dir.replace(/\/+$/, "");
  return base === "" ? `/${name}` : `${base}/${name}`;
}

export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return "/";
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** What a rename asks for: nothing (empty or unchanged), a name the folder
 *  already has, or the path to move to. The name is taken as typed: blanks
 *  at either end are part of a name. */
export type RenamePlan = { kind: "none" } | { kind: "exists" } | { kind: "move"; to: string };

export function planRename(entry: FileEntry, name: string, listed: FileEntry[]): RenamePlan {
  if (name === "" || name === entry.name) return { kind: "none" };
  const dir = parentPath(entry.path);
  const to = joinPath(dir, name);
  // A readable name that matches counts too: the user cannot tell them apart.
  const taken = listed.some((e) => e.path !== entry.path && parentPath(e.path) === dir && (e.path === to || e.name === name));
  return taken ? { kind: "exists" } : { kind: "move", to };
}

/** Names a folder copy takes over from a listing; anything else could step outside the target. */
export function isCopyableName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !/[/\0]/.test(name);
}

export function visibleEntries(entries: FileEntry[], showHidden: boolean, filter: string): FileEntry[] {
  const needle = filter.toLowerCase();
  return entries.filter((e) => (showHidden || !e.name.startsWith(".")) && (!needle || e.name.toLowerCase().includes(needle)));
}

/** A transfer that has not reached a final status. */
export interface PendingTarget {
  connId: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
}

/** Whether an unfinished transfer in `direction` already writes to `target`. */
export function targetedByTransfer(pending: PendingTarget[], direction: TransferDirection, connId: string, target: string): boolean {
  return pending.some((p) =>
    p.direction === direction && (direction === "upload" ? p.connId === connId && p.remotePath === target : p.localPath === target),
  );
}

export interface Conflict {
  name: string;
  /** The existing entry is a plain file nobody is writing: overwriting it is offered. */
  canOverwrite: boolean;
}

export function findConflict(
  name: string,
  target: string,
  listing: FileEntry[],
  pending: PendingTarget[],
  direction: TransferDirection,
  connId: string,
): Conflict | null {
  // By the name's bytes: two names that read alike are still two files.
  const existing = listing.find((e) => entryName(e) === name);
  const busy = targetedByTransfer(pending, direction, connId, target);
  if (!existing && !busy) return null;
  return { name: displayPath(name), canOverwrite: !busy && !!existing && !existing.isDir };
}

/** "report.txt" → "report (1).txt", the first such name that is free. */
export function keepBothName(name: string, isTaken: (candidate: string) => boolean): string {
  const dot = name.lastIndexOf(".");
  const [base, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 1; ; n++) {
    const candidate = `${base} (${n})${ext}`;
    if (!isTaken(candidate)) return candidate;
  }
}

// Steps of 1,024 carry the binary names: 100,000,000 bytes read "95 MiB", never "95 MB".
const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

/** Every size the interface shows: transfers, listings, downloads and server metrics. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${UNITS[unit]}`;
}

export function transferPercent(status: string, bytes: number, total: number): number | null {
  if (status === "completed") return 100;
  if (!(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((bytes * 100) / total)));
}

/** The mode a permissions dialog starts from: octal digits, else rwx flags, else 644. */
export function parsePermissions(text: string | null): number {
  const s = (text ?? "").trim();
  if (/^[0-7]{3,4}$/.test(s)) return parseInt(s, 8) & 0o777;
  if (s.length >= 9) {
    const flags = s.slice(-9);
    let mode = 0;
    for (let i = 0; i < 9; i++) if (flags[i] !== "-") mode |= 0o400 >> i;
    return mode;
  }
  return 0o644;
}

export function modeText(mode: number): string {
  return (mode & 0o777).toString(8).padStart(3, "0");
}

/** The octal field's text as a mode, or null while it is not three octal digits. */
export function parseModeText(text: string): number | null {
  return /^[0-7]{3}$/.test(text) ? parseInt(text, 8) : null;
}
