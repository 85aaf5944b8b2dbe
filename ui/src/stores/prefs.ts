import { create } from "zustand";
import { resolveLocale, TEXTS, type Locale, type Texts } from "../i18n";
import {
  KEYS,
  parseClientPreferences,
  parseFontSize,
  parsePinned,
  parseSidebarRatio,
  readKey,
  writeKey,
  type ClientPreferences,
} from "../lib/storage";

export type ThemePref = "dark" | "light" | "system";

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
  setLocale(locale: Locale): void;
  setResolvedTheme(theme: "dark" | "light"): void;
  setPrefs(patch: Partial<ClientPreferences>): void;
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

function initialTheme(): ThemePref {
  const v = readKey(KEYS.theme);
  return v === "light" || v === "system" || v === "dark" ? v : "dark";
}

export const usePrefs = create<PrefsState>((set, get) => {
  const locale = initialLocale();
  const overview = readKey(KEYS.overviewView);
  return {
    locale,
    t: TEXTS[locale],
    themePref: initialTheme(),
    resolvedTheme: "dark",
    prefs: parseClientPreferences(readKey(KEYS.clientPrefs)),
    fontSize: parseFontSize(readKey(KEYS.fontSize)),
    pinned: parsePinned(readKey(KEYS.pinnedHosts)),
    sidebarRatio: parseSidebarRatio(readKey(KEYS.sidebarRatio)),
    overviewView: overview === "cards" ? "cards" : "list",
    setLocale(locale) {
      writeKey(KEYS.locale, locale);
      set({ locale, t: TEXTS[locale] });
    },
    setResolvedTheme(resolvedTheme) {
      set({ resolvedTheme });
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
