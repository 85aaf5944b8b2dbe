import { describe, expect, it } from "vitest";
import { IN_XTERM, PIECE, TYPING_MS, TYPING_PIECE, TerminalFeed, noteInput, pieceLimit } from "../../src/lib/terminalFeed";

// xterm as the feed sees it: writes queue up, and the test says when each is drawn.
function fakeXterm() {
  const writes: { bytes: Uint8Array; drawn: () => void }[] = [];
  const shown: Uint8Array[] = [];
  let next = 0;
  return {
    writes,
    target: { write: (bytes: Uint8Array, drawn: () => void) => void writes.push({ bytes: bytes.slice(), drawn }) },
    /** Draws the oldest write not drawn yet; what it held joins what was shown. */
    drawOne() {
      const w = writes[next++];
      shown.push(w.bytes);
      w.drawn();
    },
    undrawn: () => writes.length - next,
    /** Everything drawn so far, as one run of bytes. */
    screen: () => Buffer.concat(shown),
  };
}

function pool() {
  const lent = new Set<Uint8Array>();
  const given = new Set<Uint8Array>();
  return {
    lent,
    given,
    arrays: {
      take: (n: number) => {
        const a = new Uint8Array(n);
        lent.add(a);
        return a;
      },
      release: (a: Uint8Array) => void given.add(a),
    },
  };
}

const bytesOf = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => (seed + i * 7) % 256);

describe("the terminal feed", () => {
  it("hands a lone piece at once, as it is, and counts it drawn when xterm says so", () => {
    const x = fakeXterm();
    const p = pool();
    const feed = new TerminalFeed(x.target, p.arrays);
    const echo = Uint8Array.from([104, 105]);
    let drawn = 0;
    feed.push(echo, () => drawn++);
    expect(x.writes.map((w) => Array.from(w.bytes))).toEqual([[104, 105]]);
    expect(p.lent.size).toBe(0); // no copy
    expect(feed.pending).toBe(2);
    x.drawOne();
    expect(drawn).toBe(1);
    expect(feed.pending).toBe(0);
    expect(p.given.has(echo)).toBe(true); // back to the bridge once drawn
  });

  it("keeps at most two writes in xterm and joins what arrives meanwhile into pieces of at most PIECE", () => {
    const x = fakeXterm();
    const p = pool();
    const feed = new TerminalFeed(x.target, p.arrays);
    const sizes = [100, 70_000, 200_000, 300_000, 5, 600_000, 128 * 1024, 1];
    const arrivals = sizes.map((n, i) => bytesOf(n, i));
    const drawnAt: number[] = [];
    arrivals.forEach((a, i) => feed.push(a, () => drawnAt.push(i)));
    const total = sizes.reduce((s, n) => s + n, 0);
    expect(x.undrawn()).toBe(IN_XTERM);
    expect(feed.pending).toBe(total);
    while (x.undrawn() > 0) {
      expect(x.undrawn()).toBeLessThanOrEqual(IN_XTERM);
      x.drawOne();
    }
    // The first two go as they came; then the rest in joined pieces, none past the limit.
    expect(x.writes.map((w) => w.bytes.length)).toEqual([100, 70_000, PIECE, PIECE, total - 70_100 - 2 * PIECE]);
    expect(x.writes.every((w) => w.bytes.length <= PIECE)).toBe(true);
    // Whole and in order; each arrival counted drawn once, in order, after its last byte.
    const all = new Uint8Array(total);
    let at = 0;
    for (const a of arrivals) {
      all.set(a, at);
      at += a.length;
    }
    expect(x.screen().equals(all)).toBe(true);
    expect(drawnAt).toEqual(sizes.map((_, i) => i));
    expect(feed.pending).toBe(0);
    // Every array it borrowed went back, and so did every arrival.
    for (const a of p.lent) expect(p.given.has(a)).toBe(true);
    for (const a of arrivals) expect(p.given.has(a)).toBe(true);
  });

  it("an arrival is counted drawn only once its last piece is, and never given back while xterm reads it", () => {
    const x = fakeXterm();
    const p = pool();
    const feed = new TerminalFeed(x.target, p.arrays);
    const big = bytesOf(PIECE * 2 + 10, 3);
    let drawn = 0;
    feed.push(big, () => drawn++);
    expect(x.writes.map((w) => w.bytes.length)).toEqual([PIECE, PIECE]);
    x.drawOne();
    x.drawOne();
    expect(drawn).toBe(0);
    expect(p.given.has(big)).toBe(false);
    x.drawOne();
    expect(drawn).toBe(1);
    expect(p.given.has(big)).toBe(true);
    expect(x.screen().equals(big)).toBe(true);
  });

  it("after dispose it writes nothing more and counts nothing, and late callbacks change nothing", () => {
    const x = fakeXterm();
    const p = pool();
    const feed = new TerminalFeed(x.target, p.arrays);
    let drawn = 0;
    for (let i = 0; i < 5; i++) feed.push(bytesOf(300_000, i), () => drawn++);
    const before = x.writes.length;
    feed.dispose();
    x.drawOne();
    x.drawOne();
    feed.push(bytesOf(10, 9), () => drawn++);
    expect(x.writes.length).toBe(before);
    expect(drawn).toBe(0);
    expect(feed.pending).toBe(0);
    for (const a of p.lent) expect(p.given.has(a)).toBe(true);
  });

  it("a write xterm refuses counts as drawn, so the session is not held back", () => {
    const p = pool();
    let drawn = 0;
    const feed = new TerminalFeed({ write: () => { throw new Error("full"); } }, p.arrays);
    expect(() => feed.push(bytesOf(10, 1), () => drawn++)).toThrow("full");
    expect(drawn).toBe(1);
    expect(feed.pending).toBe(0);
  });
});

describe("pieces while the user types", () => {
  it("stay small for a second after a key, in every pane, and grow again after", () => {
    noteInput(10_000);
    expect(pieceLimit(10_000)).toBe(TYPING_PIECE);
    expect(pieceLimit(10_000 + TYPING_MS - 1)).toBe(TYPING_PIECE);
    expect(pieceLimit(10_000 + TYPING_MS)).toBe(PIECE);

    // A flood after a key goes to xterm in small pieces.
    const x = fakeXterm();
    let limit = TYPING_PIECE;
    const feed = new TerminalFeed(x.target, pool().arrays, () => limit);
    const flood = bytesOf(3 * TYPING_PIECE + 5, 1);
    feed.push(flood, () => {});
    expect(x.writes.map((w) => w.bytes.length)).toEqual([TYPING_PIECE, TYPING_PIECE]);
    limit = PIECE;
    x.drawOne();
    x.drawOne();
    expect(x.writes.map((w) => w.bytes.length)).toEqual([TYPING_PIECE, TYPING_PIECE, TYPING_PIECE + 5]);
    x.drawOne();
    expect(x.screen().equals(flood)).toBe(true);
  });
});
