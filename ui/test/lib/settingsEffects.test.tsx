// @vitest-environment happy-dom
// What each setting does to the part it drives: the options of open
// terminals, the pane around them, the palette on a theme change, and the
// view a host opens in.
import { act, useRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import { useXterm, type Xterm } from "../../src/features/terminal/useXterm";
import { filterPalettes, PALETTES, paletteFor } from "../../src/lib/palettes";
import { DEFAULT_PREFS, KEYS, type ClientPreferences } from "../../src/lib/storage";
import { gpuRendererAllowed, paneStyle, terminalOptions, type AppearanceInputs } from "../../src/lib/terminalAppearance";
import { usePrefs } from "../../src/stores/prefs";
import { useWorkspace } from "../../src/stores/workspace";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
const base: AppearanceInputs = { prefs: DEFAULT_PREFS, fontSize: 13, termTheme: null, resolvedTheme: "dark", wallpaper: null, wallpaperStrength: 26 };
const withPrefs = (patch: Partial<ClientPreferences>): AppearanceInputs => ({ ...base, prefs: { ...DEFAULT_PREFS, ...patch } });

describe("terminal options from the preferences", () => {
  const cases: { name: string; input: AppearanceInputs; expected: Record<string, unknown> }[] = [
    { name: "defaults", input: base, expected: { fontSize: 13, fontWeight: 400, fontWeightBold: 700, lineHeight: 1.25, letterSpacing: 0, cursorStyle: "block", cursorBlink: true, drawBoldTextInBrightColors: true, allowTransparency: false } },
    { name: "font family", input: withPrefs({ fontFamily: "fira-code" }), expected: { fontFamily: expect.stringMatching(/^"Fira Code", .*monospace$/) } },
    { name: "unknown font family", input: withPrefs({ fontFamily: "nope" }), expected: { fontFamily: expect.stringMatching(/^"JetBrains Mono"/) } },
    { name: "system monospace", input: withPrefs({ fontFamily: "system-mono" }), expected: { fontFamily: expect.stringMatching(/^ui-monospace/) } },
    { name: "size", input: { ...base, fontSize: 21 }, expected: { fontSize: 21 } },
    { name: "weights", input: withPrefs({ fontWeight: 300, fontWeightBold: 800 }), expected: { fontWeight: 300, fontWeightBold: 800 } },
    { name: "spacing", input: withPrefs({ lineHeight: 1.45, letterSpacing: 1 }), expected: { lineHeight: 1.45, letterSpacing: 1 } },
    { name: "cursor", input: withPrefs({ cursor: "underline", blink: false }), expected: { cursorStyle: "underline", cursorBlink: false } },
    { name: "bright bold", input: withPrefs({ drawBoldInBrightColors: false }), expected: { drawBoldTextInBrightColors: false } },
    { name: "palette", input: { ...base, termTheme: "dracula" }, expected: { theme: expect.objectContaining({ background: "#282a36", red: "#ff5555" }) } },
    { name: "dark palette in the light theme", input: { ...base, termTheme: "nord-dark", resolvedTheme: "light" }, expected: { theme: expect.objectContaining({ background: "#2e3440" }) } },
    { name: "no palette, light theme", input: { ...base, resolvedTheme: "light" }, expected: { theme: expect.objectContaining({ background: "#fbfbfd" }) } },
    { name: "bad palette id", input: { ...base, termTheme: "neon" }, expected: { theme: expect.objectContaining({ background: "#0d0f14" }) } },
    {
      name: "wallpaper at visibility 26", input: { ...base, wallpaper: JPEG },
      expected: { allowTransparency: true, theme: expect.objectContaining({ background: "rgba(13, 15, 20, 0.74)", foreground: "#c0caf5" }) },
    },
    { name: "wallpaper at visibility 48", input: { ...base, wallpaper: JPEG, wallpaperStrength: 48 }, expected: { theme: expect.objectContaining({ background: "rgba(13, 15, 20, 0.52)" }) } },
  ];
  it.each(cases)("$name", ({ input, expected }) => {
    expect(terminalOptions(input)).toMatchObject(expected);
  });

  it("the pane takes the padding and the same background; no GPU renderer over a wallpaper", () => {
    expect([paneStyle(withPrefs({ terminalPadding: "compact" })), paneStyle(withPrefs({ terminalPadding: "spacious" }))]).toEqual([
      { background: "#0d0f14", padding: 6 }, { background: "#0d0f14", padding: 18 },
    ]);
    expect(paneStyle({ ...base, wallpaper: JPEG, wallpaperStrength: 8 }).background).toBe("rgba(13, 15, 20, 0.92)");
    expect([gpuRendererAllowed(base), gpuRendererAllowed({ wallpaper: JPEG })]).toEqual([true, false]);
  });
});

describe("palettes", () => {
  it("has 33 with unique ids, ten of them light, each with all 16 colours", () => {
    expect(PALETTES).toHaveLength(33);
    expect(new Set(PALETTES.map((p) => p.id)).size).toBe(33);
    expect(PALETTES.filter((p) => p.mode === "light").map((p) => p.id)).toEqual([
      "verdant-light", "kanagawa-lotus", "everforest-light", "light-owl", "rose-pine-dawn", "paper-light", "ayu-light", "nord-light", "solarized-light", "material-light",
    ]);
    const colour = /^(#[0-9a-f]{6}|rgba\(\d+, \d+, \d+, [\d.]+\))$/i;
    for (const p of PALETTES) {
      const values = Object.values(p.theme);
      expect(values, p.id).toHaveLength(21);
      for (const v of values) expect(v, p.id).toMatch(colour);
    }
  });

  const searches: { filter: "all" | "dark" | "light"; search: string; ids: string[] }[] = [
    { filter: "all", search: "rose pine", ids: ["rose-pine", "rose-pine-moon", "rose-pine-dawn"] },
    { filter: "light", search: "Rosé", ids: ["rose-pine-dawn"] },
    { filter: "dark", search: "ROSE", ids: ["rose-pine", "rose-pine-moon"] },
    { filter: "all", search: "one-dark", ids: ["one-dark"] },
    { filter: "all", search: "mocha", ids: ["catppuccin"] },
    { filter: "light", search: "tokyo", ids: [] },
  ];
  it.each(searches)("filter $filter, search $search", ({ filter, search, ids }) => {
    expect(filterPalettes(filter, search).map((p) => p.id)).toEqual(ids);
  });
  it("filters by mode alone", () => {
    expect(filterPalettes("all", "")).toHaveLength(33);
    expect(filterPalettes("light", "").every((p) => p.mode === "light")).toBe(true);
    expect(filterPalettes("dark", "")).toHaveLength(23);
  });
});

describe("a change of the resolved theme", () => {
  beforeEach(() => {
    localStorage.clear();
    usePrefs.setState({ resolvedTheme: "dark", termTheme: null });
  });
  const cases: { name: string; stored: string | null; from: "dark" | "light"; to: "dark" | "light"; palette: string; written: string | null }[] = [
    { name: "a dark palette gives way in the light theme", stored: "dracula", from: "dark", to: "light", palette: "paper-light", written: "paper-light" },
    { name: "a light palette gives way in the dark theme", stored: "nord-light", from: "light", to: "dark", palette: "tokyo-night", written: "tokyo-night" },
    { name: "a palette of the new mode stays", stored: "solarized-light", from: "dark", to: "light", palette: "solarized-light", written: "solarized-light" },
    { name: "without a stored palette the default follows", stored: null, from: "dark", to: "light", palette: "paper-light", written: null },
    { name: "no change, no switch", stored: "dracula", from: "light", to: "light", palette: "dracula", written: "dracula" },
  ];
  it.each(cases)("$name", ({ stored, from, to, palette, written }) => {
    if (stored) localStorage.setItem(KEYS.termTheme, stored);
    usePrefs.setState({ resolvedTheme: from, termTheme: stored });
    usePrefs.getState().setResolvedTheme(to);
    const s = usePrefs.getState();
    expect(paletteFor(s.termTheme, s.resolvedTheme).id).toBe(palette);
    expect(localStorage.getItem(KEYS.termTheme)).toBe(written);
  });

  it("a dark palette picked while the light theme is on applies", () => {
    usePrefs.setState({ resolvedTheme: "light" });
    usePrefs.getState().setTermTheme("monokai");
    const s = usePrefs.getState();
    expect(terminalOptions(s).theme?.background).toBe("#272822");
  });
});

describe("open terminals follow the settings", () => {
  let root: Root;
  let el: HTMLDivElement;
  const initial = usePrefs.getState();

  function Probe({ onReady }: { onReady: (x: React.RefObject<Xterm | null>) => void }) {
    const host = useRef<HTMLDivElement>(null);
    onReady(useXterm(host));
    return <div ref={host} style={{ width: 400, height: 200 }} />;
  }
  async function open(): Promise<Xterm> {
    let ref: React.RefObject<Xterm | null> | null = null;
    el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () => root.render(<Probe onReady={(r) => (ref = r)} />));
    return ref!.current!;
  }

  beforeEach(() => usePrefs.setState({ ...initial, prefs: DEFAULT_PREFS, fontSize: 13, termTheme: null, resolvedTheme: "dark", wallpaper: null }));
  afterEach(async () => {
    await act(async () => root.unmount());
    el.remove();
  });

  it("applies appearance live and scrollback only to terminals opened later", async () => {
    const x = await open();
    expect(x.term.options.scrollback).toBe(10000);
    act(() => {
      usePrefs.getState().setFontSize(18);
      usePrefs.getState().setTermTheme("solarized-dark");
      usePrefs.getState().setPrefs({ cursor: "bar", fontFamily: "menlo", scrollback: 30000, letterSpacing: 0.5 });
    });
    expect(x.term.options).toMatchObject({ fontSize: 18, cursorStyle: "bar", letterSpacing: 0.5, scrollback: 10000 });
    expect(x.term.options.fontFamily).toMatch(/^Menlo/);
    expect(x.term.options.theme?.background).toBe("#002b36");
    act(() => usePrefs.getState().setWallpaper(JPEG));
    expect(x.term.options).toMatchObject({ allowTransparency: true, theme: expect.objectContaining({ background: "rgba(0, 43, 54, 0.74)" }) });
    await act(async () => root.unmount());
    el.remove();
    const later = await open();
    expect(later.term.options.scrollback).toBe(30000);
  });
});

describe("the default view", () => {
  const host = { id: "h1", label: "web", protocol: "ssh", host: "10.0.0.1", port: 22, username: "u", colorTag: "#38bdf8" } as HostEntry;
  beforeEach(() => useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} }));
  const cases: { pref: ClientPreferences["defaultView"]; asked?: "terminal" | "split" | "files"; opened: string }[] = [
    { pref: "split", opened: "split" },
    { pref: "files", opened: "files" },
    { pref: "terminal", opened: "terminal" },
    { pref: "files", asked: "terminal", opened: "terminal" },
  ];
  it.each(cases)("preference $pref, asked $asked", ({ pref, asked, opened }) => {
    usePrefs.getState().setPrefs({ defaultView: pref });
    useWorkspace.getState().openHost({ ...host, id: `${pref}-${asked}` }, asked);
    expect(useWorkspace.getState().tabs.map((t) => t.viewMode)).toEqual([opened]);
  });
});
