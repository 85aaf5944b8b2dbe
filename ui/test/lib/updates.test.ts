import { describe, expect, it, vi } from "vitest";
import type { UpdateCheckResult, UpdateProgress } from "../../src/api/records";
import { barWidth, installAction, releaseNotes, showBadge } from "../../src/lib/updates";
import { createUpdateStore, scheduleUpdateChecks } from "../../src/stores/updates";

function info(p: Partial<UpdateCheckResult>): UpdateCheckResult {
  return {
    hasUpdate: true, currentVersion: "1.0.0", latestVersion: "2.0.0", pubDate: null, mandatory: false, notes: "",
    notesEn: null, downloadUrl: "https://x/setup.exe", sha256: "a".repeat(64), homepage: null,
    platformKey: "windows-x86_64", manifestUrl: "https://u/latest.json", ...p,
  };
}

describe("badge and notes", () => {
  it("shows the badge for an available update unless skipped, and always when mandatory", () => {
    expect(showBadge("available", info({}), null)).toBe(true);
    expect(showBadge("available", info({}), "2.0.0")).toBe(false);
    expect(showBadge("available", info({ mandatory: true }), "2.0.0")).toBe(true);
    expect(showBadge("up-to-date", info({}), null)).toBe(false);
  });
  it("picks notes by language with the fallback text", () => {
    expect(releaseNotes(info({ notes: "中文", notesEn: "English" }), "en", "F")).toBe("English");
    expect(releaseNotes(info({ notes: "中文", notesEn: " " }), "en", "F")).toBe("中文");
    expect(releaseNotes(info({ notes: "中文", notesEn: "English" }), "zh", "F")).toBe("中文");
    expect(releaseNotes(info({}), "en", "F")).toBe("F");
  });
  it("offers Update Now only for an installer it can verify, else the download page", () => {
    const cases: [Partial<UpdateCheckResult>, ReturnType<typeof installAction>][] = [
      [{}, "install"],
      [{ sha256: "AB".repeat(32) }, "install"],
      [{ sha256: null, homepage: "https://h/" }, "page"],
      [{ sha256: "", homepage: "https://h/" }, "page"],
      [{ sha256: "a".repeat(63), homepage: "https://h/" }, "page"],
      [{ sha256: "g".repeat(64), homepage: "https://h/" }, "page"],
      [{ downloadUrl: null, homepage: "https://h/" }, "page"],
      [{ sha256: null, homepage: null }, null],
    ];
    for (const [p, want] of cases) expect(installAction(info(p)), JSON.stringify(p)).toBe(want);
  });
  it("draws 15 % while the total is unknown", () => {
    const p: UpdateProgress = { downloadedBytes: 5, totalBytes: null, percent: null, stage: "downloading" };
    expect(barWidth(p)).toBe(15);
    expect(barWidth({ ...p, percent: 42 })).toBe(42);
  });
});

describe("update store", () => {
  const memory = () => {
    const m = new Map<string, string>();
    return { read: (k: string) => m.get(k) ?? null, write: (k: string, v: string) => (m.set(k, v), true), m };
  };

  it("keeps automatic failures silent and shows manual ones", async () => {
    const store = createUpdateStore({ check: () => Promise.reject("Timed out checking u"), download: vi.fn() }, memory());
    await store.getState().check(false);
    expect(store.getState()).toMatchObject({ status: "idle", modalOpen: false, errorMessage: null });
    await store.getState().check(true);
    expect(store.getState()).toMatchObject({ status: "error", modalOpen: true, errorMessage: "Timed out checking u" });
  });

  it("says a failure to whoever watches the dialog, even when the automatic check made it", async () => {
    // A manual check that joins the running automatic one; a dialog left open over the 6-hourly check.
    const cases: { name: string; before: (s: ReturnType<typeof createUpdateStore>) => Promise<void> | void; during: (s: ReturnType<typeof createUpdateStore>) => Promise<void> | void }[] = [
      { name: "manual check joins", before: () => {}, during: (s) => s.getState().check(true) },
      { name: "dialog left open", before: async (s) => { await s.getState().check(true); }, during: () => {} },
    ];
    for (const c of cases) {
      const answers: (() => Promise<UpdateCheckResult>)[] = [async () => info({ hasUpdate: false }), () => Promise.reject("server down")];
      const store = createUpdateStore({ check: () => (c.name === "dialog left open" ? answers.shift()!() : Promise.reject("server down")), download: vi.fn() }, memory());
      await c.before(store);
      const auto = store.getState().check(false);
      await c.during(store);
      await auto;
      expect(store.getState(), c.name).toMatchObject({ status: "error", modalOpen: true, errorMessage: "server down" });
    }
    // Closed before the automatic check ends: silent again.
    let fail!: (e: string) => void;
    const store = createUpdateStore({ check: () => new Promise((_, reject) => (fail = reject)), download: vi.fn() }, memory());
    const auto = store.getState().check(false);
    await store.getState().check(true);
    store.getState().closeModal();
    fail("server down");
    await auto;
    expect(store.getState()).toMatchObject({ status: "idle", modalOpen: false });
  });

  it("never runs two checks at once, nor a check during a download, and keeps the dialog open while downloading", async () => {
    let release!: (r: UpdateCheckResult) => void;
    let finish!: (path: string) => void;
    const check = vi.fn(() => new Promise<UpdateCheckResult>((r) => (release = r)));
    const download = vi.fn(() => new Promise<string>((r) => (finish = r)));
    const store = createUpdateStore({ check, download }, memory());
    const first = store.getState().check(false);
    await store.getState().check(false);
    expect(check).toHaveBeenCalledTimes(1);
    release(info({}));
    await first;
    expect(store.getState().status).toBe("available");

    store.getState().openModal();
    const dl = store.getState().download();
    expect(store.getState().progress).toEqual({ downloadedBytes: 0, totalBytes: null, percent: 0, stage: "connecting" });
    await store.getState().check(false);
    expect(check).toHaveBeenCalledTimes(1);
    store.getState().closeModal();
    expect(store.getState().modalOpen).toBe(true);
    finish("/tmp/setup.exe");
    await dl;
    store.getState().closeModal();
    expect(store.getState().modalOpen).toBe(false);
  });

  it("downloads with the checked address and digest and follows the progress", async () => {
    const seen: UpdateProgress[] = [];
    const download = vi.fn(async (_url: string, _sha: string | null, onProgress: (p: UpdateProgress) => void) => {
      const p: UpdateProgress = { downloadedBytes: 10, totalBytes: 20, percent: 50, stage: "downloading" };
      onProgress(p);
      seen.push(p);
      return "/home/u/Downloads/setup.exe";
    });
    const store = createUpdateStore({ check: async () => info({ sha256: "b".repeat(64) }), download }, memory());
    await store.getState().check(true);
    await store.getState().download();
    expect(download).toHaveBeenCalledWith("https://x/setup.exe", "b".repeat(64), expect.any(Function));
    expect(store.getState()).toMatchObject({
      downloading: false, downloadedPath: "/home/u/Downloads/setup.exe", progress: seen[0],
    });
  });

  // A failure raised on this side (no bridge, a channel that cannot open) is
  // an Error, not the back end's text: its message alone is shown.
  it.each([
    ["a check", { check: () => Promise.reject(new Error("The window shell bridge is not available")), download: vi.fn() }, false],
    ["a download", { check: async () => info({}), download: () => Promise.reject(new Error("The window shell bridge is not available")) }, true],
  ])("shows the message of %s that failed with an Error", async (_, api, download) => {
    const store = createUpdateStore(api, memory());
    await store.getState().check(true);
    if (download) await store.getState().download();
    expect(store.getState().errorMessage).toBe("The window shell bridge is not available");
  });

  it("never starts a download it could not verify", async () => {
    const download = vi.fn();
    const store = createUpdateStore({ check: async () => info({ sha256: null, homepage: "https://h/" }), download }, memory());
    await store.getState().check(true);
    await store.getState().download();
    expect(download).not.toHaveBeenCalled();
    expect(store.getState().downloading).toBe(false);
  });

  it("skipping stores the version and hides the badge", async () => {
    const mem = memory();
    const store = createUpdateStore({ check: async () => info({}), download: vi.fn() }, mem);
    await store.getState().check(false);
    store.getState().skip();
    expect(mem.m.get("brackwen_skipped_update_version")).toBe("2.0.0");
    const s = store.getState();
    expect(showBadge(s.status, s.info, s.skippedVersion)).toBe(false);
  });

  it("checks 3 s after start, then every 360 minutes", () => {
    vi.useFakeTimers();
    const check = vi.fn();
    const stop = scheduleUpdateChecks(check);
    vi.advanceTimersByTime(2_999);
    expect(check).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(360 * 60_000);
    expect(check).toHaveBeenCalledTimes(2);
    stop();
    vi.advanceTimersByTime(360 * 60_000);
    expect(check).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });
});
