import { describe, expect, it } from "vitest";
import * as api from "../../src/api/commands";
import { resolveLocale, TEXTS } from "../../src/i18n";
import { appendLaunches, createTakeLoop } from "../../src/lib/launchQueue";
import { checkStartup } from "../../src/lib/startupGate";
import { parseClientPreferences, parseFontSize, parseSidebarRatio, sidebarWidth } from "../../src/lib/storage";
import { FakeBridge } from "../support/fakeBridge";

describe("start-up gate", () => {
  it.each([
    [{ status: "ready" }, { phase: "ready" }],
    [
      { status: "recovery", reason: "vaultKey", dataDirectory: "/d" },
      { phase: "recovery", reason: "vaultKey", dataDirectory: "/d", retrying: false },
    ],
    [{ status: "recovery", reason: "dataDirectory" }, { phase: "recovery", reason: "dataDirectory", dataDirectory: null, retrying: false }],
  ])("status %o -> %o", async (status, gate) => {
    new FakeBridge().install().on("get_startup_status", () => status);
    expect(await checkStartup(api.getStartupStatus)).toEqual(gate);
  });

  it("a failed call is the interface's own 'unavailable' reason without a directory", async () => {
    new FakeBridge().install().on("get_startup_status", () => { throw "state not managed"; });
    expect(await checkStartup(api.getStartupStatus)).toEqual({ phase: "recovery", reason: "unavailable", dataDirectory: null, retrying: false });
  });
});

describe("desktop launches", () => {
  it("appends without duplicates and keeps at most eight", () => {
    const ids = Array.from({ length: 9 }, (_, i) => `id-${i}`);
    expect(appendLaunches(["id-0"], ["id-0", "id-1"])).toEqual(["id-0", "id-1"]);
    expect(appendLaunches([], ids)).toEqual(ids.slice(0, 8));
  });

  it("an event during a running take causes exactly one more take afterwards", async () => {
    const bridge = new FakeBridge().install();
    const answers = [["a"], ["b"], []];
    let release: (() => void) | null = null;
    bridge.on("take_desktop_launches", () => new Promise((r) => { release = () => r(answers.shift()); }));
    const got: string[][] = [];
    const request = createTakeLoop(api.takeDesktopLaunches, (ids) => got.push(ids));
    request();
    request();
    request();
    const settle = () => new Promise((r) => setTimeout(r, 0));
    release!();
    await settle();
    release!();
    await settle();
    expect(bridge.callsOf("take_desktop_launches")).toHaveLength(2);
    expect(got).toEqual([["a"], ["b"]]);
  });
});

describe("stored preferences", () => {
  it("validates each field on its own", () => {
    const p = parseClientPreferences(JSON.stringify({ scrollback: 4000, cursor: "bar", blink: "yes", extra: 1, localFolder: "a\u0000b" }));
    expect([p.scrollback, p.cursor, p.blink, p.localFolder]).toEqual([10000, "bar", true, ""]);
    expect(parseClientPreferences("not json").defaultView).toBe("split");
  });
  it.each([["9", 13], ["23", 13], ["10", 10], ["22", 22], ["14.5", 13], [null, 13]])("font size %s -> %d", (v, n) => {
    expect(parseFontSize(v)).toBe(n);
  });
  it("clamps the sidebar ratio and width", () => {
    expect(parseSidebarRatio("0.9")).toBe(0.65);
    expect(parseSidebarRatio("x")).toBe(0.185);
    expect(sidebarWidth(0.185, 1000)).toBe(220);
    expect(sidebarWidth(0.65, 2000)).toBe(460);
    expect(sidebarWidth(0.3, 1000)).toBe(300);
  });
  it("picks the locale from storage, else from the browser languages", () => {
    expect(resolveLocale("zh", ["en-US"])).toEqual({ locale: "zh", store: false });
    expect(resolveLocale("fr", ["de-DE", "zh-TW"])).toEqual({ locale: "zh", store: true });
    expect(resolveLocale(null, ["en-GB"])).toEqual({ locale: "en", store: true });
  });
});

describe("text tables", () => {
  it("hold the same keys in both languages", () => {
    const shape = (o: unknown): unknown =>
      typeof o === "object" && o !== null ? Object.fromEntries(Object.entries(o).map(([k, v]) => [k, shape(v)])) : typeof o;
    expect(shape(TEXTS.zh)).toEqual(shape(TEXTS.en));
  });
});
