// The web view's local storage: reading with validation, writing without fuss.

export const KEYS = {
  locale: "tarnfield_locale_pref",
  theme: "tarnfield_theme_pref",
  termTheme: "tarnfield_term_theme",
  fontSize: "tarnfield_font_size",
  clientPrefs: "brackwen_client_preferences_v1",
  logHighlighting: "brackwen_terminal_log_highlighting",
  sidebarRatio: "brackwen_sidebar_ratio",
  pinnedHosts: "brackwen_pinned_hosts",
  overviewView: "brackwen_host_overview_view",
  wallpaperImage: "brackwen_wallpaper_image",
  wallpaperStrength: "brackwen_wallpaper_strength",
  skippedUpdateVersion: "brackwen_skipped_update_version",
  aiConfig: "olvam_ai_config_v1",
  quickCommands: "brackwen_quick_commands_v1",
  commandPacks: "brackwen_command_packs_v1",
  workspaceLibrary: "brackwen_workspace_library_v1",
} as const;

export function readKey(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Returns false when storage refused the write. */
export function writeKey(key: string, value: string): boolean {
  try {
    globalThis.localStorage?.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export interface ClientPreferences {
  scrollback: 2000 | 5000 | 10000 | 30000;
  cursor: "block" | "bar" | "underline";
  blink: boolean;
  fontFamily: string;
  fontWeight: 300 | 400 | 500 | 600;
  fontWeightBold: 600 | 700 | 800;
  drawBoldInBrightColors: boolean;
  lineHeight: number;
  letterSpacing: number;
  terminalPadding: "compact" | "comfortable" | "spacious";
  confirmMultilinePaste: boolean;
  copyOnSelect: boolean;
  rightClickPaste: boolean;
  sshAutoReconnect: boolean;
  defaultView: "split" | "terminal" | "files";
  showServerMetrics: boolean;
  localFolder: string;
  showHiddenFiles: boolean;
  openTransferQueue: boolean;
}

export const DEFAULT_PREFS: ClientPreferences = {
  scrollback: 10000,
  cursor: "block",
  blink: true,
  fontFamily: "jetbrains-mono",
  fontWeight: 400,
  fontWeightBold: 700,
  drawBoldInBrightColors: true,
  lineHeight: 1.25,
  letterSpacing: 0,
  terminalPadding: "comfortable",
  confirmMultilinePaste: true,
  copyOnSelect: false,
  rightClickPaste: false,
  sshAutoReconnect: true,
  defaultView: "split",
  showServerMetrics: true,
  localFolder: "",
  showHiddenFiles: false,
  openTransferQueue: true,
};

const FONT_IDS = ["jetbrains-mono", "sf-mono", "cascadia-code", "fira-code", "menlo", "consolas", "monaco", "system-mono"];

const ALLOWED: { [K in keyof ClientPreferences]?: readonly unknown[] } = {
  scrollback: [2000, 5000, 10000, 30000],
  cursor: ["block", "bar", "underline"],
  fontFamily: FONT_IDS,
  fontWeight: [300, 400, 500, 600],
  fontWeightBold: [600, 700, 800],
  lineHeight: [1.15, 1.25, 1.35, 1.45],
  letterSpacing: [0, 0.5, 1],
  terminalPadding: ["compact", "comfortable", "spacious"],
  defaultView: ["split", "terminal", "files"],
};

/** A stored text's JSON value, or undefined when it is missing or not JSON. */
export function parseStoredJson(text: string | null): unknown {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** Each field is validated on its own; unknown fields are dropped. */
export function parseClientPreferences(text: string | null): ClientPreferences {
  const out: ClientPreferences = { ...DEFAULT_PREFS };
  const raw = parseStoredJson(text);
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  const target = out as unknown as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_PREFS) as (keyof ClientPreferences)[]) {
    const v = r[key];
    const allowed = ALLOWED[key];
    if (allowed) {
      if (allowed.includes(v)) target[key] = v;
    } else if (key === "localFolder") {
      if (typeof v === "string" && v.length <= 4096 && !v.includes("\u0000")) target[key] = v;
    } else if (typeof v === "boolean") {
      target[key] = v;
    }
  }
  return out;
}

export function parseFontSize(text: string | null): number {
  const n = text !== null && /^\d+$/.test(text.trim()) ? Number(text) : NaN;
  return n >= 10 && n <= 22 ? n : 13;
}

export type ThemePref = "dark" | "light" | "system";

export function parseThemePref(text: string | null): ThemePref {
  return text === "light" || text === "system" || text === "dark" ? text : "dark";
}

export const WALLPAPER_MAX_CHARS = 850_000;
export const WALLPAPER_STRENGTH = { min: 8, max: 48, fallback: 26 } as const;

/** Only a JPEG data address we could have written ourselves is shown. */
export function parseWallpaperImage(text: string | null): string | null {
  if (text === null || text.length > WALLPAPER_MAX_CHARS) return null;
  return /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(text) ? text : null;
}

export function parseWallpaperStrength(text: string | null): number {
  const n = text !== null && /^\d+$/.test(text.trim()) ? Number(text) : NaN;
  return n >= WALLPAPER_STRENGTH.min && n <= WALLPAPER_STRENGTH.max ? n : WALLPAPER_STRENGTH.fallback;
}

export function removeKey(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // A storage that refuses is left as it is.
  }
}

export function parseSidebarRatio(text: string | null): number {
  // Number() reads "" as 0 and "0x10" as 16: only a plain decimal is a ratio.
  const n = text !== null && /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/.test(text) ? Number(text) : NaN;
  if (!Number.isFinite(n)) return 0.185;
  return Math.min(0.65, Math.max(0.04, n));
}

export function parsePinned(text: string | null): string[] {
  const v = parseStoredJson(text);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** Sidebar width in pixels from the stored ratio. */
export function sidebarWidth(ratio: number, windowWidth: number): number {
  const max = Math.min(460, windowWidth * 0.44);
  return Math.max(220, Math.min(max, ratio * windowWidth));
}
