// What the appearance preferences make of a terminal: the emulator's options
// and the pane's own background and padding. One place, so every pane and the
// settings dialog agree.
import type { ITerminalOptions } from "@xterm/xterm";
import { FONT_STACKS, PADDING_PX, paletteFor, withOpacity } from "./palettes";
import type { ClientPreferences } from "./storage";

export interface AppearanceInputs {
  prefs: ClientPreferences;
  fontSize: number;
  termTheme: string | null;
  resolvedTheme: "dark" | "light";
  wallpaper: string | null;
  wallpaperStrength: number;
}

/** The background's opacity over the wallpaper; 1 without one. */
export function backgroundOpacity(p: Pick<AppearanceInputs, "wallpaper" | "wallpaperStrength">): number {
  return p.wallpaper ? 1 - p.wallpaperStrength / 100 : 1;
}

/** Options that apply live to open terminals (scrollback is for new ones only). */
export function terminalOptions(p: AppearanceInputs): ITerminalOptions {
  const theme = paletteFor(p.termTheme, p.resolvedTheme).theme;
  const opacity = backgroundOpacity(p);
  return {
    fontFamily: FONT_STACKS[p.prefs.fontFamily] ?? FONT_STACKS["jetbrains-mono"],
    fontSize: p.fontSize,
    fontWeight: p.prefs.fontWeight,
    fontWeightBold: p.prefs.fontWeightBold,
    lineHeight: p.prefs.lineHeight,
    letterSpacing: p.prefs.letterSpacing,
    cursorStyle: p.prefs.cursor,
    cursorBlink: p.prefs.blink,
    drawBoldTextInBrightColors: p.prefs.drawBoldInBrightColors,
    allowTransparency: opacity < 1,
    theme: opacity < 1 ? { ...theme, background: withOpacity(theme.background ?? "#000000", opacity) } : theme,
  };
}

/** The GPU renderer cannot draw over the wallpaper. */
export const gpuRendererAllowed = (p: Pick<AppearanceInputs, "wallpaper">): boolean => p.wallpaper === null;

/** The pane around the terminal: the same background, and the padding preference. */
export function paneStyle(p: AppearanceInputs): { background: string; padding: number } {
  const options = terminalOptions(p);
  return { background: options.theme?.background ?? "#000000", padding: PADDING_PX[p.prefs.terminalPadding] };
}

export function appearanceChanged(now: AppearanceInputs, before: AppearanceInputs): boolean {
  return (
    now.prefs !== before.prefs || now.fontSize !== before.fontSize || now.termTheme !== before.termTheme ||
    now.resolvedTheme !== before.resolvedTheme || now.wallpaper !== before.wallpaper || now.wallpaperStrength !== before.wallpaperStrength
  );
}
