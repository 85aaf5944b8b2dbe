import { describe, expect, it } from "vitest";
import * as page from "../../bridge/bridge.js";
import { FakeBridge } from "../support/fakeBridge";
import { wire } from "../support/shellPage";

/** Index of the first byte where the two differ, the shorter one's length if one is a prefix, or -1. */
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// The page module and the isolated world's script over the shell's wire.
function collect(): { channel: page.Channel; got: unknown[]; during: (number | null)[] } {
  const got: unknown[] = [];
  const during: (number | null)[] = [];
  const channel = new page.Channel((m) => {
    got.push(m);
    during.push(page.deliveringChannel());
  });
  return { channel, got, during };
}

describe("terminal output on the bridge", () => {
  it("decodes base64 back to the same bytes, every value included", () => {
    const all = Uint8Array.from({ length: 70000 }, (_, i) => (i * 131) % 256);
    for (const bytes of [new Uint8Array(0), all.subarray(0, 1), all.subarray(0, 2), all.subarray(0, 3), all]) {
      const decoded = page.decodeBase64(Buffer.from(bytes).toString("base64"));
      expect(decoded).toBeInstanceOf(Uint8Array);
      // Not a deep equality over 70,000 numbers: that alone took a second of CPU.
      expect(firstDifference(decoded, bytes)).toBe(-1);
    }
  });

  it("hands each channel its own messages as the shell writes them, data as bytes, in order", () => {
    const a = collect();
    const b = collect();
    // The same texts the window shell's page_messages writes (its tests pin them).
    wire.deliver([
      `d${a.channel.id}:DQobWzBt`,
      `d${b.channel.id}:`,
      JSON.stringify({ kind: "channel", id: a.channel.id, message: { type: "status", state: "closed" } }),
      `d${a.channel.id}:Zm9vYg==`,
    ]);
    expect(a.got).toEqual([
      { type: "data", bytes: Uint8Array.from([13, 10, 0x1b, 0x5b, 0x30, 0x6d]) },
      { type: "status", state: "closed" },
      { type: "data", bytes: new TextEncoder().encode("foob") },
    ]);
    expect(b.got).toEqual([{ type: "data", bytes: new Uint8Array(0) }]);
    // Output is counted against the channel it came from, and only while it is handed out.
    expect(a.during).toEqual([a.channel.id, a.channel.id, a.channel.id]);
    expect(page.deliveringChannel()).toBeNull();
  });

  it("takes output handed over as bytes, in order with the texts, and only as a channel's Uint8Array", () => {
    const a = collect();
    const b = collect();
    const first = Uint8Array.from([0, 13, 10, 0x1b, 255]);
    wire.deliverBytes(a.channel.id, first);
    wire.deliver([JSON.stringify({ kind: "channel", id: a.channel.id, message: { type: "status", state: "connected" } })]);
    wire.deliverBytes(b.channel.id, new Uint8Array(0));
    wire.deliverBytes(a.channel.id, new TextEncoder().encode("x"));
    // Not the extension's form: ignored, never handed on.
    for (const detail of [{ channel: a.channel.id, bytes: [1, 2] }, { channel: String(a.channel.id), bytes: first }, null, 7])
      document.dispatchEvent(new CustomEvent("brackwen:message", { detail }));
    expect(a.got).toEqual([
      { type: "data", bytes: first },
      { type: "status", state: "connected" },
      { type: "data", bytes: new TextEncoder().encode("x") },
    ]);
    expect(b.got).toEqual([{ type: "data", bytes: new Uint8Array(0) }]);
    expect(a.during).toEqual([a.channel.id, a.channel.id, a.channel.id]);
    expect(page.deliveringChannel()).toBeNull();
    a.channel.close();
    wire.deliverBytes(a.channel.id, first);
    expect(a.got).toHaveLength(3);
  });

  it("passes the shell's texts to the page untouched, and drops what is meant for a closed channel", () => {
    const seen: unknown[] = [];
    document.addEventListener("brackwen:message", (e) => seen.push((e as CustomEvent).detail));
    const { channel, got } = collect();
    channel.close();
    const text = `d${channel.id}:QUJD`;
    wire.deliver([text]);
    expect(seen).toEqual([text]);
    expect(got).toEqual([]);
  });
});

describe("calls on the bridge", () => {
  it("answers resolve and reject by call id, whatever order they come in", async () => {
    const bridge = new FakeBridge().install();
    let release!: (v: unknown) => void;
    bridge.on("slow", () => new Promise((r) => (release = r)));
    bridge.on("fast", (args) => ({ echoed: args }));
    bridge.on("refused", () => {
      throw "HOST_KEY_CHALLENGE:{}";
    });
    const slow = page.invoke("slow");
    const fast = page.invoke("fast", { n: 1, ch: new page.Channel() });
    const refused = page.invoke("refused");
    expect(await fast).toEqual({ echoed: { n: 1, ch: expect.stringMatching(/^__CHANNEL__:\d+$/) } });
    await expect(refused).rejects.toBe("HOST_KEY_CHALLENGE:{}");
    release(7);
    expect(await slow).toBe(7);
  });

  it("backlog reports name their channel and get no answer", () => {
    const bridge = new FakeBridge().install();
    page.reportBacklog(12, 3 * 1024 * 1024 + 0.5);
    page.reportBacklog(13, -5);
    expect(bridge.callsOf("plugin:page|backlog")).toEqual([
      { channel: 12, bytes: 3 * 1024 * 1024 },
      { channel: 13, bytes: 0 },
    ]);
  });

  it("events reach their listeners until unlistened", async () => {
    const bridge = new FakeBridge().install();
    const got: unknown[] = [];
    const unlisten = await page.listen("brackwen://desktop-launch", (e) => got.push(e.payload));
    bridge.emit("brackwen://desktop-launch", ["x"]);
    bridge.emit("other", 1);
    unlisten();
    bridge.emit("brackwen://desktop-launch", ["y"]);
    expect(got).toEqual([["x"]]);
  });
});

describe("output arrays lent by the page", () => {
  it("lends an array again only once its terminal gave it back, and never one buffer twice", () => {
    const a = page.outputArray(100_000);
    const b = page.outputArray(100_000);
    expect(b.buffer).not.toBe(a.buffer);
    page.releaseOutput(a);
    page.releaseOutput(a); // a second release changes nothing
    const c = page.outputArray(70_000);
    expect(c.buffer).toBe(a.buffer);
    expect(c.length).toBe(70_000);
    expect(page.outputArray(100_000).buffer).not.toBe(a.buffer);
  });

  it("pools neither small pieces nor arrays it did not lend, and keeps at most its limit", () => {
    const small = page.outputArray(100);
    page.releaseOutput(small);
    expect(page.outputArray(100).buffer).not.toBe(small.buffer);
    const foreign = new Uint8Array(new ArrayBuffer(8192), 0, 5000);
    page.releaseOutput(foreign);
    for (let i = 0; i < 4; i++) expect(page.outputArray(5000).buffer).not.toBe(foreign.buffer);
    const big = [0, 1, 2].map(() => page.outputArray(3 * 1024 * 1024));
    for (const bytes of big) page.releaseOutput(bytes);
    const again = [0, 1, 2].map(() => page.outputArray(3 * 1024 * 1024).buffer);
    const kept = again.filter((buffer) => big.some((bytes) => bytes.buffer === buffer)).length;
    expect(kept).toBeGreaterThanOrEqual(1);
    expect(kept).toBeLessThanOrEqual(2); // 8 MiB of 4 MiB buffers
  });

  it("carries a channel's output in an array its terminal gives back for the next", () => {
    const { channel, got } = collect();
    const piece = Uint8Array.from({ length: 20_000 }, (_, i) => i % 251);
    wire.deliverBytes(channel.id, piece);
    const first = (got[0] as { bytes: Uint8Array }).bytes;
    expect(firstDifference(first, piece)).toBe(-1);
    page.releaseOutput(first);
    wire.deliverBytes(channel.id, new TextEncoder().encode("x".repeat(20_000)));
    const second = (got[1] as { bytes: Uint8Array }).bytes;
    expect(second.buffer).toBe(first.buffer);
    expect(new TextDecoder().decode(second)).toBe("x".repeat(20_000));
  });
});
