import { beforeEach, describe, expect, it } from "vitest";
import * as api from "../../src/api/commands";
import { WriteCoalescer, type WriteTarget } from "../../src/lib/writeCoalescer";
import { FakeBridge } from "../support/fakeBridge";

let bridge: FakeBridge;
let release: (() => void)[];
let fail: ((e: string) => void)[];
let errors: string[];

function coalescer() {
  return new WriteCoalescer(
    (t, data) => (t.broadcastIds ? api.broadcastWriteSessions(t.broadcastIds, data) : api.writeSession(t.sessionId, data)),
    (e) => errors.push(e),
  );
}
const settle = () => new Promise<void>((r) => setTimeout(r, 0));
const plain: WriteTarget = { sessionId: "a", broadcastIds: null };
const bytes = (s: string) => new TextEncoder().encode(s);

beforeEach(() => {
  bridge = new FakeBridge().install();
  release = [];
  fail = [];
  errors = [];
  const hold = () => new Promise((resolve, reject) => { release.push(() => resolve(null)); fail.push(reject); });
  bridge.on("write_session", hold).on("broadcast_write_sessions", hold);
});

function sent() {
  return bridge.calls.map((c) => [c.cmd, c.cmd === "write_session" ? c.args.sessionId : c.args.sessionIds, new TextDecoder().decode(Uint8Array.from(c.args.data as number[]))]);
}

describe("write coalescing", () => {
  it("keeps one write in flight and sends keystrokes typed meanwhile as one write, in order", async () => {
    const w = coalescer();
    for (const ch of "hello") w.write(plain, bytes(ch));
    expect(sent()).toEqual([["write_session", "a", "h"]]);
    release.shift()!();
    await settle();
    expect(sent()).toEqual([["write_session", "a", "h"], ["write_session", "a", "ello"]]);
  });

  it("a chunk for another destination flushes what was queued first", async () => {
    const w = coalescer();
    const sync: WriteTarget = { sessionId: "a", broadcastIds: ["a", "b"] };
    w.write(plain, bytes("1"));
    w.write(plain, bytes("2"));
    w.write(sync, bytes("3"));
    w.write({ sessionId: "a", broadcastIds: ["b", "a"] }, bytes("4"));
    w.write(plain, bytes("5"));
    for (let i = 0; i < 4; i++) { release.shift()?.(); await settle(); }
    expect(sent()).toEqual([
      ["write_session", "a", "1"],
      ["write_session", "a", "2"],
      ["broadcast_write_sessions", ["a", "b"], "34"],
      ["write_session", "a", "5"],
    ]);
  });

  it("a failed write reports its text and drops queued input without retrying", async () => {
    const w = coalescer();
    w.write(plain, bytes("x"));
    w.write(plain, bytes("y"));
    fail.shift()!("Session not found");
    await settle();
    expect(errors).toEqual(["Session not found"]);
    expect(sent()).toHaveLength(1);
    w.write(plain, bytes("z"));
    expect(sent().at(-1)).toEqual(["write_session", "a", "z"]);
  });
});
