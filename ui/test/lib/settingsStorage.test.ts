// @vitest-environment happy-dom
// Stored preferences: every key under its exact name, each written value read
// back by a fresh start, and each bad stored value read as its default.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../../src/lib/storage";
// Loaded once while the file is collected: the first load compiles the whole
// module graph (a second of it, far more on a busy machine), which each test
// would otherwise pay inside its time limit. A fresh start below only runs it again.
import "../../src/stores/prefs";
import "../../src/features/terminalLogPreferences";

async function freshStore() {
  vi.resetModules();
  return (await import("../../src/stores/prefs")).usePrefs;
}

const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";

beforeEach(() => localStorage.clear());

describe("storage keys", () => {
  it("declares the sixteen keys by their exact names", () => {
    expect(Object.values(KEYS).sort()).toEqual([
      "brackwen_client_preferences_v1", "brackwen_command_packs_v1", "brackwen_host_overview_view", "brackwen_pinned_hosts",
      "brackwen_quick_commands_v1", "brackwen_sidebar_ratio", "brackwen_skipped_update_version", "brackwen_terminal_log_highlighting",
      "brackwen_wallpaper_image", "brackwen_wallpaper_strength", "brackwen_workspace_library_v1", "olvam_ai_config_v1",
      "tarnfield_font_size", "tarnfield_locale_pref", "tarnfield_term_theme", "tarnfield_theme_pref",
    ]);
  });
});

describe("round trip through a restart", () => {
  type Store = Awaited<ReturnType<typeof freshStore>>;
  const cases: { name: string; change: (s: Store) => void; key: string; stored: string; read: (s: Store) => unknown; expected: unknown }[] = [
    { name: "theme", change: (s) => s.getState().setThemePref("light"), key: KEYS.theme, stored: "light", read: (s) => s.getState().themePref, expected: "light" },
    { name: "palette", change: (s) => s.getState().setTermTheme("dracula"), key: KEYS.termTheme, stored: "dracula", read: (s) => s.getState().termTheme, expected: "dracula" },
    { name: "font size", change: (s) => s.getState().setFontSize(17), key: KEYS.fontSize, stored: "17", read: (s) => s.getState().fontSize, expected: 17 },
    { name: "font size clamped low", change: (s) => s.getState().setFontSize(3), key: KEYS.fontSize, stored: "10", read: (s) => s.getState().fontSize, expected: 10 },
    { name: "font size clamped high", change: (s) => s.getState().setFontSize(40), key: KEYS.fontSize, stored: "22", read: (s) => s.getState().fontSize, expected: 22 },
    { name: "wallpaper", change: (s) => s.getState().setWallpaper(JPEG), key: KEYS.wallpaperImage, stored: JPEG, read: (s) => s.getState().wallpaper, expected: JPEG },
    { name: "visibility", change: (s) => s.getState().setWallpaperStrength(40), key: KEYS.wallpaperStrength, stored: "40", read: (s) => s.getState().wallpaperStrength, expected: 40 },
    { name: "visibility clamped", change: (s) => s.getState().setWallpaperStrength(90), key: KEYS.wallpaperStrength, stored: "48", read: (s) => s.getState().wallpaperStrength, expected: 48 },
    {
      name: "client preferences", change: (s) => s.getState().setPrefs({ scrollback: 30000, cursor: "underline", localFolder: "/srv/data", defaultView: "files" }),
      key: KEYS.clientPrefs, stored: "", read: (s) => s.getState().prefs, expected: expect.objectContaining({ scrollback: 30000, cursor: "underline", localFolder: "/srv/data", defaultView: "files", blink: true }),
    },
  ];
  it.each(cases)("$name", async ({ change, key, stored, read, expected }) => {
    change(await freshStore());
    if (stored) expect(localStorage.getItem(key)).toBe(stored);
    expect(read(await freshStore())).toEqual(expected);
  });

  it("log markers are stored as on and off", async () => {
    vi.resetModules();
    const { useLogPreferences } = await import("../../src/features/terminalLogPreferences");
    useLogPreferences.getState().setHighlighting(false);
    expect(localStorage.getItem(KEYS.logHighlighting)).toBe("off");
    useLogPreferences.getState().setHighlighting(true);
    expect(localStorage.getItem(KEYS.logHighlighting)).toBe("on");
  });

  it("removing the image deletes both keys", async () => {
    const s = await freshStore();
    s.getState().setWallpaper(JPEG);
    s.getState().setWallpaperStrength(12);
    s.getState().removeWallpaper();
    expect([localStorage.getItem(KEYS.wallpaperImage), localStorage.getItem(KEYS.wallpaperStrength)]).toEqual([null, null]);
    expect(s.getState()).toMatchObject({ wallpaper: null, wallpaperStrength: 26 });
  });

  it("an image that is not a JPEG data address is refused and nothing is stored", async () => {
    const s = await freshStore();
    expect(s.getState().setWallpaper('data:image/jpeg;base64,AA") ; x')).toBe(false);
    expect(s.getState().setWallpaper("data:image/png;base64,iVBORw0KGgo=")).toBe(false);
    expect(localStorage.getItem(KEYS.wallpaperImage)).toBeNull();
  });
});

describe("bad stored values read as the default", () => {
  const long = "data:image/jpeg;base64," + "A".repeat(850_000);
  const cases: { key: string; value: string; field: string; expected: unknown }[] = [
    { key: KEYS.theme, value: "blue", field: "themePref", expected: "dark" },
    { key: KEYS.theme, value: "", field: "themePref", expected: "dark" },
    { key: KEYS.fontSize, value: "9", field: "fontSize", expected: 13 },
    { key: KEYS.fontSize, value: "23", field: "fontSize", expected: 13 },
    { key: KEYS.fontSize, value: "14.5", field: "fontSize", expected: 13 },
    { key: KEYS.fontSize, value: "1e1", field: "fontSize", expected: 13 },
    { key: KEYS.wallpaperStrength, value: "7", field: "wallpaperStrength", expected: 26 },
    { key: KEYS.wallpaperStrength, value: "49", field: "wallpaperStrength", expected: 26 },
    { key: KEYS.wallpaperStrength, value: "30.5", field: "wallpaperStrength", expected: 26 },
    { key: KEYS.wallpaperStrength, value: "8", field: "wallpaperStrength", expected: 8 },
    { key: KEYS.wallpaperImage, value: "data:image/png;base64,iVBORw0KGgo=", field: "wallpaper", expected: null },
    { key: KEYS.wallpaperImage, value: long, field: "wallpaper", expected: null },
    { key: KEYS.wallpaperImage, value: 'data:image/jpeg;base64,AA") url("x', field: "wallpaper", expected: null },
    { key: KEYS.sidebarRatio, value: "wide", field: "sidebarRatio", expected: 0.185 },
    { key: KEYS.sidebarRatio, value: "0.9", field: "sidebarRatio", expected: 0.65 },
    // Number("") is 0: a blank text is no ratio, not the narrowest one.
    { key: KEYS.sidebarRatio, value: "", field: "sidebarRatio", expected: 0.185 },
    { key: KEYS.sidebarRatio, value: " ", field: "sidebarRatio", expected: 0.185 },
    { key: KEYS.sidebarRatio, value: "0x10", field: "sidebarRatio", expected: 0.185 },
    { key: KEYS.pinnedHosts, value: '{"a":1}', field: "pinned", expected: [] },
    { key: KEYS.pinnedHosts, value: '["a",1,null,"b"]', field: "pinned", expected: ["a", "b"] },
    { key: KEYS.overviewView, value: "grid", field: "overviewView", expected: "list" },
  ];
  it.each(cases)("$key = $value", async ({ key, value, field, expected }) => {
    localStorage.setItem(key, value);
    const s = await freshStore();
    expect((s.getState() as unknown as Record<string, unknown>)[field]).toEqual(expected);
  });

  const prefsCases: { value: string; expected: Record<string, unknown> }[] = [
    { value: '{"scrollback":4000,"cursor":"bar"}', expected: { scrollback: 10000, cursor: "bar" } },
    { value: "not json", expected: { scrollback: 10000, cursor: "block" } },
    { value: "[30000]", expected: { scrollback: 10000 } },
    { value: '{"blink":"no","copyOnSelect":1,"rightClickPaste":true}', expected: { blink: true, copyOnSelect: false, rightClickPaste: true } },
    { value: '{"fontWeight":"300","fontWeightBold":800,"lineHeight":1.3,"letterSpacing":0.5}', expected: { fontWeight: 400, fontWeightBold: 800, lineHeight: 1.25, letterSpacing: 0.5 } },
    { value: '{"fontFamily":"comic-sans","terminalPadding":"huge","defaultView":"terminal"}', expected: { fontFamily: "jetbrains-mono", terminalPadding: "comfortable", defaultView: "terminal" } },
    { value: JSON.stringify({ localFolder: "/a\u0000b" }), expected: { localFolder: "" } },
    { value: JSON.stringify({ localFolder: "/" + "x".repeat(4096) }), expected: { localFolder: "" } },
    { value: JSON.stringify({ localFolder: "/" + "x".repeat(4095) }), expected: { localFolder: "/" + "x".repeat(4095) } },
  ];
  it.each(prefsCases)("client preferences $value", async ({ value, expected }) => {
    localStorage.setItem(KEYS.clientPrefs, value);
    const s = await freshStore();
    expect(s.getState().prefs).toMatchObject(expected);
  });

  it("drops unknown preference fields when it next writes", async () => {
    localStorage.setItem(KEYS.clientPrefs, '{"cursor":"bar","evil":"x"}');
    const s = await freshStore();
    s.getState().setPrefs({ blink: false });
    const written = JSON.parse(localStorage.getItem(KEYS.clientPrefs)!);
    expect(written).toMatchObject({ cursor: "bar", blink: false });
    expect(written).not.toHaveProperty("evil");
  });

  it("keeps working when storage refuses every access", async () => {
    const real = Object.getOwnPropertyDescriptor(globalThis, "localStorage")!;
    const refusing = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); }, removeItem: () => { throw new Error("denied"); } };
    Object.defineProperty(globalThis, "localStorage", { value: refusing, configurable: true });
    try {
      const s = await freshStore();
      expect(s.getState()).toMatchObject({ fontSize: 13, themePref: "dark", wallpaper: null, termTheme: null });
      s.getState().setFontSize(15);
      s.getState().removeWallpaper();
      expect(s.getState().fontSize).toBe(15);
      expect(s.getState().setWallpaper(JPEG)).toBe(false);
    } finally {
      Object.defineProperty(globalThis, "localStorage", real);
    }
  });
});
