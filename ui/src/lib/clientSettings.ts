// The choices the settings dialog offers, and what a terminal preset sets.
import type { ClientPreferences } from "./storage";

export const SCROLLBACK_CHOICES = [
  { value: 2000, label: "2K" },
  { value: 5000, label: "5K" },
  { value: 10000, label: "10K" },
  { value: 30000, label: "30K" },
] as const;

export const FONT_CHOICES = [
  { id: "jetbrains-mono", label: "JetBrains Mono" },
  { id: "sf-mono", label: "SF Mono" },
  { id: "cascadia-code", label: "Cascadia Code" },
  { id: "fira-code", label: "Fira Code" },
  { id: "menlo", label: "Menlo" },
  { id: "consolas", label: "Consolas" },
  { id: "monaco", label: "Monaco" },
  // Named in the interface's language; the others are the fonts' own names.
  { id: "system-mono", label: null },
] as const;

export const FONT_WEIGHTS = [300, 400, 500, 600] as const;
export const BOLD_WEIGHTS = [600, 700, 800] as const;
export const LINE_HEIGHTS = [1.15, 1.25, 1.35, 1.45] as const;
export const LETTER_SPACINGS = [0, 0.5, 1] as const;
export const FONT_SIZE = { min: 10, max: 22 } as const;

export type PresetId = "everyday" | "logs" | "compact";
type PresetFields = Pick<ClientPreferences, "scrollback" | "cursor" | "blink">;

export const PRESETS: Record<PresetId, PresetFields> = {
  everyday: { scrollback: 10000, cursor: "block", blink: true },
  logs: { scrollback: 30000, cursor: "underline", blink: false },
  compact: { scrollback: 2000, cursor: "block", blink: false },
};

/** The preset the current fields match, if any. */
export function activePreset(p: ClientPreferences): PresetId | null {
  const hit = (Object.keys(PRESETS) as PresetId[]).find((id) => {
    const f = PRESETS[id];
    return f.scrollback === p.scrollback && f.cursor === p.cursor && f.blink === p.blink;
  });
  return hit ?? null;
}

/** Seconds offered for both SSH timers. */
export const TIMER_CHOICES = [10, 15, 30, 60] as const;
