// The transfer list over the bridge: progress, the first final status,
// cancelling before and after the start answer, and clearing.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TransferProgress } from "../../src/api/records";
import { onTransferCompleted, useTransfers, type TransferSpec } from "../../src/stores/transfers";
import { FakeBridge } from "../support/fakeBridge";

let bridge: FakeBridge;
const spec = (over: Partial<TransferSpec> = {}): TransferSpec => ({
  connId: "c1", tabId: "tab1", fileName: "a.bin", direction: "upload", localPath: "/l/a.bin", remotePath: "/r/a.bin", ...over,
});
const tick = () => new Promise((r) => setTimeout(r, 5));
const task = (id: string) => useTransfers.getState().tasks.find((t) => t.id === id)!;
const progress = (id: string, p: Partial<TransferProgress>) => {
  const call = bridge.callsOf("start_transfer").find((a) => a.taskId === id)!;
  bridge.send(call.onProgress, { taskId: id, bytesTransferred: 0, totalBytes: 0, speedBytesPerSec: 0, status: "running", error: null, ...p });
};

/** A start_transfer that answers only when told. */
function heldStart() {
  const held: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  bridge.on("start_transfer", () => new Promise<null>((resolve, reject) => held.push({ resolve: () => resolve(null), reject })));
  return held;
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  useTransfers.setState({ tasks: [] });
});
afterEach(() => useTransfers.setState({ tasks: [] }));

describe("transfer tasks", () => {
  it("start newest first with the task id as the back end's, and follow progress", async () => {
    const first = useTransfers.getState().enqueue(spec());
    const second = useTransfers.getState().enqueue(spec({ fileName: "b.bin", remotePath: "/r/b.bin", direction: "download" }));
    await tick();
    expect(useTransfers.getState().tasks.map((t) => t.id)).toEqual([second, first]);
    const args = bridge.callsOf("start_transfer")[0];
    expect(args).toMatchObject({ connId: "c1", taskId: first, direction: "upload", localPath: "/l/a.bin", remotePath: "/r/a.bin" });
    expect(String(args.onProgress)).toMatch(/^__CHANNEL__:\d+$/);

    progress(first, { bytesTransferred: 100, totalBytes: 400, speedBytesPerSec: 50 });
    expect(task(first)).toMatchObject({ status: "running", bytesTransferred: 100, totalBytes: 400, speedBytesPerSec: 50 });
    // A zero keeps what was known.
    progress(first, { bytesTransferred: 0, totalBytes: 0, speedBytesPerSec: 10 });
    expect(task(first)).toMatchObject({ bytesTransferred: 100, totalBytes: 400, speedBytesPerSec: 10 });
  });

  it("settle on the first final status; later messages change nothing", async () => {
    const completed: string[] = [];
    const off = onTransferCompleted((t) => completed.push(t.id));
    const id = useTransfers.getState().enqueue(spec());
    await tick();
    progress(id, { status: "failed", error: "Permission denied", bytesTransferred: 5 });
    progress(id, { status: "completed", bytesTransferred: 400, totalBytes: 400 });
    expect(task(id)).toMatchObject({ status: "failed", error: "Permission denied", bytesTransferred: 5 });
    expect(completed).toEqual([]);

    const ok = useTransfers.getState().enqueue(spec());
    await tick();
    progress(ok, { status: "completed", bytesTransferred: 400, totalBytes: 400 });
    progress(ok, { status: "completed", bytesTransferred: 400, totalBytes: 400 });
    expect(completed).toEqual([ok]);
    off();
  });

  it("fail with the error text when start_transfer is refused", async () => {
    bridge.on("start_transfer", () => Promise.reject("Connection not found"));
    const id = useTransfers.getState().enqueue(spec());
    await tick();
    expect(task(id)).toMatchObject({ status: "failed", error: "Connection not found" });
  });

  it("cancelled before start_transfer answers are cancelled once it does", async () => {
    const held = heldStart();
    const id = useTransfers.getState().enqueue(spec());
    await tick();
    useTransfers.getState().cancel(id);
    expect(task(id).status).toBe("cancelling");
    await tick();
    expect(bridge.callsOf("cancel_transfer")).toEqual([]);
    // Progress in the meantime does not undo the cancelling.
    progress(id, { status: "running", bytesTransferred: 10 });
    expect(task(id)).toMatchObject({ status: "cancelling", bytesTransferred: 10 });
    held[0].resolve();
    await tick();
    expect(bridge.callsOf("cancel_transfer")).toEqual([{ taskId: id }]);
    progress(id, { status: "cancelled" });
    expect(task(id).status).toBe("cancelled");
  });

  it("return to the status before when cancel_transfer fails", async () => {
    bridge.on("cancel_transfer", () => Promise.reject("no such task"));
    const id = useTransfers.getState().enqueue(spec());
    await tick();
    progress(id, { status: "running" });
    useTransfers.getState().cancel(id);
    await tick();
    expect(task(id)).toMatchObject({ status: "running", error: "no such task" });
  });

  it.each(["completed", "failed", "cancelled"] as const)("ignore a cancel of a %s task", async (status) => {
    const id = useTransfers.getState().enqueue(spec());
    await tick();
    progress(id, { status });
    useTransfers.getState().cancel(id);
    await tick();
    expect(task(id).status).toBe(status);
    expect(bridge.callsOf("cancel_transfer")).toEqual([]);
  });

  it("clear only the finished tasks of the one tab", async () => {
    const done = useTransfers.getState().enqueue(spec());
    const running = useTransfers.getState().enqueue(spec());
    const other = useTransfers.getState().enqueue(spec({ tabId: "tab2" }));
    await tick();
    progress(done, { status: "completed" });
    progress(other, { status: "completed" });
    useTransfers.getState().clearFinished("tab1");
    expect(useTransfers.getState().tasks.map((t) => t.id)).toEqual([other, running]);
  });
});
