import { describe, expect, it } from "vitest";
import {
  MAX_ALIGN_CELLS, MAX_SHOWN_LINES, MAX_TEXT_BYTES, WINDOW_CHARS, editErrorText, encodedSize, fitsOnServer,
  reviewChange, splitLines, type TextEncoding,
} from "../../src/lib/textReview";

const LF: TextEncoding = { lineEndings: "lf", hasBom: false };
const CRLF: TextEncoding = { lineEndings: "crlf", hasBom: false };
const CRLF_BOM: TextEncoding = { lineEndings: "crlf", hasBom: true };

const lines = (n: number, prefix = "line") => Array.from({ length: n }, (_, i) => `${prefix} ${i}`).join("\n") + "\n";

describe("size rule", () => {
  it.each([
    ["ascii", "abc", LF, 3],
    ["multibyte", "é€😀", LF, 2 + 3 + 4],
    ["crlf adds one per break", "a\nb\n", CRLF, 6],
    ["mark adds three", "a\nb\n", CRLF_BOM, 9],
    ["cr adds nothing", "a\nb\n", { lineEndings: "cr", hasBom: false } as TextEncoding, 4],
  ])("%s", (_name, text, encoding, size) => {
    expect(encodedSize(text, encoding)).toBe(size);
  });

  it("allows exactly 512 KiB and refuses one byte more", () => {
    expect(fitsOnServer("a".repeat(MAX_TEXT_BYTES), LF)).toBe(true);
    expect(fitsOnServer("a".repeat(MAX_TEXT_BYTES), { lineEndings: "lf", hasBom: true })).toBe(false);
    expect(fitsOnServer("a".repeat(MAX_TEXT_BYTES - 1) + "\n", CRLF)).toBe(false);
    expect(fitsOnServer("a".repeat(MAX_TEXT_BYTES - 2) + "\n", CRLF)).toBe(true);
  });
});

describe("review comparison", () => {
  it("splits lines without an extra empty line for a final break", () => {
    expect(splitLines("")).toEqual([]);
    expect(splitLines("a")).toEqual(["a"]);
    expect(splitLines("a\n")).toEqual(["a"]);
    expect(splitLines("a\n\n")).toEqual(["a", ""]);
  });

  it.each([
    {
      name: "one line replaced",
      before: "a\nb\nc\n", after: "a\nB\nc\n",
      regions: [{ oldLine: 2, newLine: 2, removed: ["b"], added: ["B"], aligned: true }],
    },
    {
      name: "insertion only",
      before: "a\nc\n", after: "a\nb\nc\n",
      regions: [{ oldLine: 2, newLine: 2, removed: [], added: ["b"], aligned: true }],
    },
    {
      name: "two separate changes aligned",
      before: "a\nb\nc\nd\ne\n", after: "a\nX\nc\nd\nY\n",
      regions: [
        { oldLine: 2, newLine: 2, removed: ["b"], added: ["X"], aligned: true },
        { oldLine: 5, newLine: 5, removed: ["e"], added: ["Y"], aligned: true },
      ],
    },
    {
      name: "everything removed",
      before: "a\nb\n", after: "",
      regions: [{ oldLine: 1, newLine: 1, removed: ["a", "b"], added: [], aligned: true }],
    },
  ])("$name", ({ before, after, regions }) => {
    const review = reviewChange(before, after, LF);
    expect(review.regions.map((r) => ({ ...r, removed: r.removed.map((l) => l.text), added: r.added.map((l) => l.text) })))
      .toEqual(regions);
  });

  it("aligns only while (removed+1)×(added+1) stays within the bound", () => {
    // 499 × 499 = 249,001 cells: aligned; 500 × 500 = 250,000: still aligned; 501 × 500: not.
    const side = (n: number, tag: string) => Array.from({ length: n }, (_, i) => (i % 7 === 0 ? "same" : `${tag}${i}`)).join("\n") + "\n";
    const fits = reviewChange("top\n" + side(499, "o") + "end\n", "top\n" + side(499, "n") + "end\n", LF);
    expect(fits.regions.every((r) => r.aligned)).toBe(true);
    expect(fits.regions.length).toBeGreaterThan(1);
    expect(500 * 500).toBe(MAX_ALIGN_CELLS);
    const limit = reviewChange(side(499, "o").replace(/^same/, "x"), side(499, "n").replace(/^same/, "y"), LF);
    expect(limit.regions.every((r) => r.aligned)).toBe(true);
    const over = reviewChange(side(500, "o").replace(/^same/, "x"), side(499, "n").replace(/^same/, "y"), LF);
    expect(over.regions).toHaveLength(1);
    expect(over.regions[0].aligned).toBe(false);
    expect(over.removedCount).toBe(500);
    expect(over.addedCount).toBe(499);
  });

  it("shows at most 100 lines of each kind and counts the rest", () => {
    const review = reviewChange(lines(150, "old"), lines(120, "new"), LF);
    const shown = (kind: "removed" | "added") => review.regions.reduce((n, r) => n + r[kind].length, 0);
    expect(shown("removed")).toBe(MAX_SHOWN_LINES);
    expect(shown("added")).toBe(MAX_SHOWN_LINES);
    expect(review.hiddenRemoved).toBe(50);
    expect(review.hiddenAdded).toBe(20);
  });

  it("cuts long lines to a 384-character window 64 before the first difference", () => {
    const before = "x".repeat(1000) + "A" + "y".repeat(1000);
    const after = "x".repeat(1000) + "B" + "y".repeat(1000);
    const [region] = reviewChange(before + "\n", after + "\n", LF).regions;
    expect(region.removed[0].text).toBe(before.slice(936, 936 + WINDOW_CHARS));
    expect(region.removed[0].text.indexOf("A")).toBe(64);
    expect(region.added[0]).toMatchObject({ cutBefore: true, cutAfter: true });
    // Early difference: the window starts at the line's start.
    const early = reviewChange("aQ" + "z".repeat(500) + "\n", "aR" + "z".repeat(500) + "\n", LF).regions[0];
    expect(early.removed[0]).toMatchObject({ cutBefore: false, cutAfter: true });
    expect(early.removed[0].text).toHaveLength(WINDOW_CHARS);
    // Not one-for-one: every line from its start.
    const many = reviewChange("k".repeat(500) + "1\n", "k".repeat(500) + "2\nnew\n", LF).regions[0];
    expect(many.removed[0].cutBefore).toBe(false);
  });

  it("reports final newline, line ending and mark changes, and ignores a leading U+FEFF without a mark", () => {
    const r = reviewChange("a\nb\n", "a\nb", CRLF, { lineEndings: "lf", hasBom: true });
    expect(r.regions).toEqual([]);
    expect(r.finalNewline).toEqual({ before: true, after: false });
    expect(r.lineEndings).toEqual({ before: "crlf", after: "lf" });
    expect(r.bom).toEqual({ before: false, after: true });
    expect(reviewChange("a\n", "\uFEFFa\n", LF).unchanged).toBe(true);
    expect(reviewChange("\uFEFFa\n", "\uFEFFa\nb\n", CRLF_BOM).regions[0].added.map((l) => l.text)).toEqual(["b"]);
    expect(reviewChange("a\n", "\uFEFFa\n", CRLF_BOM).unchanged).toBe(false);
  });
});

describe("error texts", () => {
  it.each([
    [{ code: "conflict" }, "The file changed or was removed on the server. Copy your edits before reopening it."],
    [{ code: "io", detail: "whatever" }, "Could not read or save the remote file."],
    [{ code: "cleanup", path: "/srv/.tarnfield-edit-1" }, "The save failed and a temporary copy remains at /srv/.tarnfield-edit-1."],
    [{ code: "somethingNew" }, "Could not read or save the remote file."],
    ["plain text failure", "Could not read or save the remote file."],
    [{ code: "unavailable" }, "Text editing requires SFTP."],
  ])("%j", (error, text) => {
    expect(editErrorText(error)).toBe(text);
  });
});
