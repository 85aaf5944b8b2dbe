// The review shown before a remote text is saved: the size rule, and a line
// comparison of the last saved text with the draft that stays bounded on
// any input (the alignment only runs when its table is small enough, and
// only so many lines and characters are shown).
import type { LineEndings, RemoteTextDocument } from "../api/records";
import { en, type Texts } from "../i18n/en";

export const MAX_TEXT_BYTES = 524_288;
export const MAX_ALIGN_CELLS = 250_000;
export const MAX_SHOWN_LINES = 100;
export const WINDOW_CHARS = 384;
export const WINDOW_LEAD = 64;

export interface TextEncoding {
  lineEndings: LineEndings;
  hasBom: boolean;
}

const utf8 = new TextEncoder();

/** Bytes the text takes on the server with the document's line endings and mark. */
export function encodedSize(text: string, encoding: TextEncoding): number {
  let size = utf8.encode(text).length;
  if (encoding.lineEndings === "crlf") for (const c of text) if (c === "\n") size += 1;
  if (encoding.hasBom) size += 3;
  return size;
}

export function fitsOnServer(text: string, encoding: TextEncoding): boolean {
  return encodedSize(text, encoding) <= MAX_TEXT_BYTES;
}

/** Lines of a text; a final line break makes no extra empty line. */
export function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (text.endsWith("\n")) lines.pop();
  return lines;
}

export interface ShownLine {
  text: string;
  cutBefore: boolean;
  cutAfter: boolean;
}

export interface ReviewRegion {
  /** First line of the region on each side, from 1. */
  oldLine: number;
  newLine: number;
  removed: ShownLine[];
  added: ShownLine[];
  /** False when the block was too large to align line by line. */
  aligned: boolean;
}

export interface TextReview {
  regions: ReviewRegion[];
  removedCount: number;
  addedCount: number;
  /** Lines counted but not shown beyond the limit of each kind. */
  hiddenRemoved: number;
  hiddenAdded: number;
  finalNewline: { before: boolean; after: boolean } | null;
  lineEndings: { before: LineEndings; after: LineEndings } | null;
  bom: { before: boolean; after: boolean } | null;
  unchanged: boolean;
}

interface RawRegion {
  oldLine: number;
  newLine: number;
  removed: string[];
  added: string[];
  aligned: boolean;
}

// Longest common subsequence of two blocks, as runs of differing lines.
function alignBlocks(a: string[], b: string[], oldAt: number, newAt: number): RawRegion[] {
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  const table = new Uint32Array((n + 1) * (m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      table[i * width + j] =
        a[i] === b[j] ? table[(i + 1) * width + j + 1] + 1 : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
  const regions: RawRegion[] = [];
  let current: RawRegion | null = null;
  let i = 0;
  let j = 0;
  const open = () => (current ??= { oldLine: oldAt + i + 1, newLine: newAt + j + 1, removed: [], added: [], aligned: true });
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      if (current) regions.push(current);
      current = null;
      i++;
      j++;
    } else if (j >= m || (i < n && table[(i + 1) * width + j] >= table[i * width + j + 1])) {
      open().removed.push(a[i++]);
    } else {
      open().added.push(b[j++]);
    }
  }
  if (current) regions.push(current);
  return regions;
}

function firstDifference(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let k = 0;
  while (k < n && a[k] === b[k]) k++;
  return k;
}

function windowed(text: string, start: number): ShownLine {
  const from = Math.max(0, Math.min(start, text.length));
  const to = Math.min(text.length, from + WINDOW_CHARS);
  return { text: text.slice(from, to), cutBefore: from > 0, cutAfter: to < text.length };
}

/**
 * Compares the saved text with the draft. `from` is how the saved text is
 * stored, `to` how the draft will be; a leading U+FEFF in a text whose
 * document has no mark is left out of the comparison.
 */
export function reviewChange(before: string, after: string, from: TextEncoding, to: TextEncoding = from): TextReview {
  const strip = (text: string, encoding: TextEncoding) =>
    !encoding.hasBom && text.startsWith("\uFEFF") ? text.slice(1) : text;
  const oldText = strip(before, from);
  const newText = strip(after, to);
  const a = splitLines(oldText);
  const b = splitLines(newText);

  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const removedBlock = a.slice(head, a.length - tail);
  const addedBlock = b.slice(head, b.length - tail);

  let raw: RawRegion[] = [];
  if (removedBlock.length > 0 || addedBlock.length > 0) {
    if (removedBlock.length === 0 || addedBlock.length === 0) {
      raw = [{ oldLine: head + 1, newLine: head + 1, removed: removedBlock, added: addedBlock, aligned: true }];
    } else if ((removedBlock.length + 1) * (addedBlock.length + 1) <= MAX_ALIGN_CELLS) {
      raw = alignBlocks(removedBlock, addedBlock, head, head);
    } else {
      raw = [{ oldLine: head + 1, newLine: head + 1, removed: removedBlock, added: addedBlock, aligned: false }];
    }
  }

  let shownRemoved = 0;
  let shownAdded = 0;
  let removedCount = 0;
  let addedCount = 0;
  const regions: ReviewRegion[] = raw.map((r) => {
    removedCount += r.removed.length;
    addedCount += r.added.length;
    const oneForOne = r.removed.length === 1 && r.added.length === 1;
    const start = oneForOne ? Math.max(0, firstDifference(r.removed[0], r.added[0]) - WINDOW_LEAD) : 0;
    const removed = r.removed.slice(0, Math.max(0, MAX_SHOWN_LINES - shownRemoved)).map((l) => windowed(l, start));
    const added = r.added.slice(0, Math.max(0, MAX_SHOWN_LINES - shownAdded)).map((l) => windowed(l, start));
    shownRemoved += removed.length;
    shownAdded += added.length;
    return { oldLine: r.oldLine, newLine: r.newLine, removed, added, aligned: r.aligned };
  });

  const endsBefore = oldText.endsWith("\n");
  const endsAfter = newText.endsWith("\n");
  const finalNewline = oldText !== "" && newText !== "" && endsBefore !== endsAfter
    ? { before: endsBefore, after: endsAfter }
    : null;
  const lineEndings = from.lineEndings !== to.lineEndings ? { before: from.lineEndings, after: to.lineEndings } : null;
  const bom = from.hasBom !== to.hasBom ? { before: from.hasBom, after: to.hasBom } : null;
  return {
    regions,
    removedCount,
    addedCount,
    hiddenRemoved: removedCount - shownRemoved,
    hiddenAdded: addedCount - shownAdded,
    finalNewline,
    lineEndings,
    bom,
    unchanged: regions.length === 0 && !finalNewline && !lineEndings && !bom,
  };
}

/** The text shown for an editor failure; anything unknown reads as "io". */
export function editErrorText(error: unknown, texts: Texts["remoteEdit"]["errors"] = en.remoteEdit.errors): string {
  const record = typeof error === "object" && error !== null ? (error as { code?: unknown; path?: unknown }) : null;
  const code = record && typeof record.code === "string" ? record.code : "io";
  if (code === "cleanup" && typeof record?.path === "string") return texts.cleanup(record.path);
  const text = Object.hasOwn(texts, code) ? (texts as Record<string, unknown>)[code] : undefined;
  return typeof text === "string" ? text : texts.io;
}

export function encodingOf(doc: RemoteTextDocument): TextEncoding {
  return { lineEndings: doc.lineEndings, hasBom: doc.hasBom };
}
