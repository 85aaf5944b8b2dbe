import { create } from "zustand";
import { resolveLocale, TEXTS, type Locale, type Texts } from "../i18n";
import { paletteAfterThemeChange } from "../lib/palettes";
import {
  KEYS,
  parseClientPreferences,
  parseFontSize,
  parsePinned,
  parseSidebarRatio,
  parseThemePref,
  parseWallpaperImage,
  parseWallpaperStrength,
  readKey,
  removeKey,
  writeKey,
  WALLPAPER_STRENGTH,
  type ClientPreferences,
  type ThemePref,
} from "../lib/storage";

export type { ThemePref };

interface PrefsState {
  locale: Locale;
  t: Texts;
  themePref: ThemePref;
  resolvedTheme: "dark" | "light";
  prefs: ClientPreferences;
  fontSize: number;
  pinned: string[];
  sidebarRatio: number;
  overviewView: "list" | "cards";
  /** The stored palette id as read; `paletteFor` turns it into a palette. */
  termTheme: string | null;
  /** A JPEG data address, or null for no workspace background. */
  wallpaper: string | null;
  wallpaperStrength: number;
  setLocale(locale: Locale): void;
  setThemePref(pref: ThemePref): void;
  setResolvedTheme(theme: "dark" | "light"): void;
  setPrefs(patch: Partial<ClientPreferences>): void;
  setTermTheme(id: string): void;
  /** Clamped to 10–22. */
  setFontSize(size: number): void;
  /** Returns false for an image that is not a small JPEG data address, or when storage refused it. */
  setWallpaper(dataUrl: string): boolean;
  setWallpaperStrength(strength: number): void;
  removeWallpaper(): void;
  /** Returns false when the pinning could not be stored. */
  togglePin(hostId: string): boolean;
  setSidebarRatio(ratio: number, persist: boolean): void;
  setOverviewView(view: "list" | "cards"): void;
}

function initialLocale(): Locale {
  const langs = typeof navigator !== "undefined" ? navigator.languages ?? [navigator.language] : [];
  const { locale, store } = resolveLocale(readKey(KEYS.locale), langs);
  if (store) writeKey(KEYS.locale, locale);
  return locale;
}

export function resolveTheme(pref: ThemePref): "dark" | "light" {
  if (pref !== "system") return pref;
  return globalThis.matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

export const usePrefs = create<PrefsState>((set, get) => {
  const locale = initialLocale();
  const overview = readKey(KEYS.overviewView);
  const themePref = parseThemePref(readKey(KEYS.theme));
  return {
    locale,
    t: TEXTS[locale],
    themePref,
    // Resolved now, so that starting up is not taken for a theme change.
    resolvedTheme: resolveTheme(themePref),
    prefs: parseClientPreferences(readKey(KEYS.clientPrefs)),
    fontSize: parseFontSize(readKey(KEYS.fontSize)),
    pinned: parsePinned(readKey(KEYS.pinnedHosts)),
    sidebarRatio: parseSidebarRatio(readKey(KEYS.sidebarRatio)),
    overviewView: overview === "cards" ? "cards" : "list",
    termTheme: readKey(KEYS.termTheme),
    wallpaper: parseWallpaperImage(readKey(KEYS.wallpaperImage)),
    wallpaperStrength: parseWallpaperStrength(readKey(KEYS.wallpaperStrength)),
    setLocale(locale) {
      writeKey(KEYS.locale, locale);
      set({ locale, t: TEXTS[locale] });
    },
    setThemePref(themePref) {
      writeKey(KEYS.theme, themePref);
      set({ themePref });
    },
    setResolvedTheme(resolvedTheme) {
      if (resolvedTheme === get().resolvedTheme) return;
      const current = get().termTheme;
      const next = paletteAfterThemeChange(current, resolvedTheme);
      if (next !== current && next !== null) writeKey(KEYS.termTheme, next);
      set({ resolvedTheme, termTheme: next });
    },
    setTermTheme(termTheme) {
      writeKey(KEYS.termTheme, termTheme);
      set({ termTheme });
    },
    setFontSize(size) {
      const fontSize = Math.min(22, Math.max(10, Math.round(Number.isFinite(size) ? size : 13)));
      writeKey(KEYS.fontSize, String(fontSize));
      set({ fontSize });
    },
    setWallpaper(dataUrl) {
      if (parseWallpaperImage(dataUrl) === null || !writeKey(KEYS.wallpaperImage, dataUrl)) return false;
      set({ wallpaper: dataUrl });
      return true;
    },
    setWallpaperStrength(strength) {
      const s = Math.min(WALLPAPER_STRENGTH.max, Math.max(WALLPAPER_STRENGTH.min, Math.round(strength)));
      writeKey(KEYS.wallpaperStrength, String(s));
      set({ wallpaperStrength: s });
    },
    removeWallpaper() {
      removeKey(KEYS.wallpaperImage);
      removeKey(KEYS.wallpaperStrength);
      set({ wallpaper: null, wallpaperStrength: WALLPAPER_STRENGTH.fallback });
    },
    setPrefs(patch) {
      const prefs = { ...get().prefs, ...patch };
      writeKey(KEYS.clientPrefs, JSON.stringify(prefs));
      set({ prefs });
    },
    togglePin(hostId) {
      const cur = get().pinned;
      const pinned = cur.includes(hostId) ? cur.filter((id) => id !== hostId) : [...cur, hostId];
      set({ pinned });
      return writeKey(KEYS.pinnedHosts, JSON.stringify(pinned));
    },
    setSidebarRatio(ratio, persist) {
      const r = Math.min(0.65, Math.max(0.04, ratio));
      set({ sidebarRatio: r });
      if (persist) writeKey(KEYS.sidebarRatio, String(r));
    },
    setOverviewView(overviewView) {
      writeKey(KEYS.overviewView, overviewView);
      set({ overviewView });
    },
  };
});

export const useT = () => usePrefs((s) => s.t);
/** A panel's own small table, in the current language. */
export const useTexts = <T,>(table: Record<Locale, T>): T => table[usePrefs((s) => s.locale)];
