// The built-in terminal palettes and the font stacks.
import type { ITheme } from "@xterm/xterm";

export interface Palette {
  id: string;
  name: string;
  mode: "dark" | "light";
  /** The colour shown for the palette in the picker. */
  swatch: string;
  theme: ITheme;
}

// The 16 ANSI colours in order: black, red, green, yellow, blue, magenta, cyan,
// white, then the bright ones.
type Ansi = [string, string, string, string, string, string, string, string, string, string, string, string, string, string, string, string];

function palette(
  id: string, name: string, mode: "dark" | "light", swatch: string,
  base: { bg: string; fg: string; cursor: string; selection: string }, ansi: Ansi,
): Palette {
  const [black, red, green, yellow, blue, magenta, cyan, white, brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite] = ansi;
  return {
    id, name, mode, swatch,
    theme: {
      background: base.bg, foreground: base.fg, cursor: base.cursor, cursorAccent: base.bg, selectionBackground: base.selection,
      black, red, green, yellow, blue, magenta, cyan, white,
      brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite,
    },
  };
}

export const PALETTES: Palette[] = [
  palette("verdant-dark", "Verdant Dark", "dark", "#34d399",
    { bg: "#0c1311", fg: "#d1e7dd", cursor: "#34d399", selection: "rgba(52, 211, 153, 0.22)" },
    ["#13201b", "#f87171", "#34d399", "#fbbf24", "#60a5fa", "#c084fc", "#2dd4bf", "#cbd5d1", "#3b4f47", "#fca5a5", "#6ee7b7", "#fcd34d", "#93c5fd", "#d8b4fe", "#5eead4", "#f0fdf4"]),
  palette("verdant-light", "Verdant Light", "light", "#059669",
    { bg: "#f6fbf8", fg: "#1c2b25", cursor: "#059669", selection: "rgba(5, 150, 105, 0.18)" },
    ["#1c2b25", "#dc2626", "#047857", "#b45309", "#1d4ed8", "#7e22ce", "#0f766e", "#64748b", "#475569", "#ef4444", "#059669", "#d97706", "#2563eb", "#9333ea", "#0d9488", "#0f172a"]),
  palette("tokyo-night", "Tokyo Night", "dark", "#7aa2f7",
    { bg: "#0d0f14", fg: "#c0caf5", cursor: "#7aa2f7", selection: "rgba(122, 162, 247, 0.25)" },
    ["#15161e", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#a9b1d6", "#414868", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#c0caf5"]),
  palette("kanagawa-wave", "Kanagawa Wave", "dark", "#7e9cd8",
    { bg: "#1f1f28", fg: "#dcd7ba", cursor: "#c8c093", selection: "rgba(45, 79, 103, 0.6)" },
    ["#090618", "#c34043", "#76946a", "#c0a36e", "#7e9cd8", "#957fb8", "#6a9589", "#c8c093", "#727169", "#e82424", "#98bb6c", "#e6c384", "#7fb4ca", "#938aa9", "#7aa89f", "#dcd7ba"]),
  palette("kanagawa-dragon", "Kanagawa Dragon", "dark", "#c4b28a",
    { bg: "#181616", fg: "#c5c9c5", cursor: "#c8c093", selection: "rgba(45, 79, 103, 0.55)" },
    ["#0d0c0c", "#c4746e", "#8a9a7b", "#c4b28a", "#8ba4b0", "#a292a3", "#8ea4a2", "#c8c093", "#a6a69c", "#e46876", "#87a987", "#e6c384", "#7fb4ca", "#938aa9", "#7aa89f", "#c5c9c5"]),
  palette("kanagawa-lotus", "Kanagawa Lotus", "light", "#4d699b",
    { bg: "#f2ecbc", fg: "#545464", cursor: "#43436c", selection: "rgba(201, 203, 209, 0.8)" },
    ["#1f1f28", "#c84053", "#6f894e", "#77713f", "#4d699b", "#b35b79", "#597b75", "#545464", "#8a8980", "#d7474b", "#6e915f", "#836f4a", "#6693bf", "#624c83", "#5e857a", "#43436c"]),
  palette("everforest-dark", "Everforest Dark", "dark", "#a7c080",
    { bg: "#2d353b", fg: "#d3c6aa", cursor: "#d3c6aa", selection: "rgba(84, 82, 73, 0.7)" },
    ["#475258", "#e67e80", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#d3c6aa", "#859289", "#e67e80", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#e6e2cc"]),
  palette("everforest-light", "Everforest Light", "light", "#8da101",
    { bg: "#fdf6e3", fg: "#5c6a72", cursor: "#5c6a72", selection: "rgba(230, 226, 204, 0.9)" },
    ["#5c6a72", "#f85552", "#8da101", "#dfa000", "#3a94c5", "#df69ba", "#35a77c", "#939f91", "#829181", "#f85552", "#8da101", "#dfa000", "#3a94c5", "#df69ba", "#35a77c", "#4f585e"]),
  palette("night-owl", "Night Owl", "dark", "#82aaff",
    { bg: "#011627", fg: "#d6deeb", cursor: "#80a4c2", selection: "rgba(29, 59, 83, 0.85)" },
    ["#011627", "#ef5350", "#22da6e", "#c5e478", "#82aaff", "#c792ea", "#21c7a8", "#ffffff", "#575656", "#ef5350", "#22da6e", "#ffeb95", "#82aaff", "#c792ea", "#7fdbca", "#ffffff"]),
  palette("light-owl", "Light Owl", "light", "#4876d6",
    { bg: "#fbfbfb", fg: "#403f53", cursor: "#90a7b2", selection: "rgba(224, 224, 224, 0.9)" },
    ["#403f53", "#de3d3b", "#08916a", "#e0af02", "#288ed7", "#d6438a", "#2aa298", "#f0f0f0", "#989fb1", "#de3d3b", "#08916a", "#daaa01", "#288ed7", "#d6438a", "#2aa298", "#f0f0f0"]),
  palette("aura", "Aura", "dark", "#a277ff",
    { bg: "#15141b", fg: "#edecee", cursor: "#a277ff", selection: "rgba(162, 119, 255, 0.25)" },
    ["#110f18", "#ff6767", "#61ffca", "#ffca85", "#a277ff", "#a277ff", "#61ffca", "#edecee", "#4d4d4d", "#ff6767", "#61ffca", "#ffca85", "#a277ff", "#a277ff", "#61ffca", "#edecee"]),
  palette("rose-pine", "Rosé Pine", "dark", "#ebbcba",
    { bg: "#191724", fg: "#e0def4", cursor: "#524f67", selection: "rgba(64, 61, 82, 0.8)" },
    ["#26233a", "#eb6f92", "#31748f", "#f6c177", "#9ccfd8", "#c4a7e7", "#ebbcba", "#e0def4", "#6e6a86", "#eb6f92", "#31748f", "#f6c177", "#9ccfd8", "#c4a7e7", "#ebbcba", "#e0def4"]),
  palette("rose-pine-moon", "Rosé Pine Moon", "dark", "#ea9a97",
    { bg: "#232136", fg: "#e0def4", cursor: "#56526e", selection: "rgba(68, 65, 90, 0.8)" },
    ["#393552", "#eb6f92", "#3e8fb0", "#f6c177", "#9ccfd8", "#c4a7e7", "#ea9a97", "#e0def4", "#6e6a86", "#eb6f92", "#3e8fb0", "#f6c177", "#9ccfd8", "#c4a7e7", "#ea9a97", "#e0def4"]),
  palette("rose-pine-dawn", "Rosé Pine Dawn", "light", "#d7827e",
    { bg: "#faf4ed", fg: "#575279", cursor: "#9893a5", selection: "rgba(223, 218, 217, 0.9)" },
    ["#f2e9e1", "#b4637a", "#286983", "#ea9d34", "#56949f", "#907aa9", "#d7827e", "#575279", "#9893a5", "#b4637a", "#286983", "#ea9d34", "#56949f", "#907aa9", "#d7827e", "#575279"]),
  palette("cobalt2", "Cobalt2", "dark", "#ffc600",
    { bg: "#193549", fg: "#ffffff", cursor: "#ffc600", selection: "rgba(0, 136, 255, 0.35)" },
    ["#000000", "#ff0000", "#38de21", "#ffe50a", "#1460d2", "#ff005d", "#00bbbb", "#bbbbbb", "#555555", "#f40e17", "#3bd01d", "#edc809", "#5555ff", "#ff55ff", "#6ae3fa", "#ffffff"]),
  palette("inkwell-dark", "Inkwell Dark", "dark", "#a1a1aa",
    { bg: "#0a0a0c", fg: "#e4e4e7", cursor: "#fafafa", selection: "rgba(161, 161, 170, 0.25)" },
    ["#18181b", "#f87171", "#86efac", "#fde68a", "#93c5fd", "#d8b4fe", "#99f6e4", "#d4d4d8", "#52525b", "#fca5a5", "#bbf7d0", "#fef3c7", "#bfdbfe", "#e9d5ff", "#ccfbf1", "#fafafa"]),
  palette("paper-light", "Paper Light", "light", "#0369a1",
    { bg: "#fbfbfd", fg: "#1f2933", cursor: "#0369a1", selection: "rgba(3, 105, 161, 0.18)" },
    ["#1f2933", "#c0392b", "#2e7d32", "#a66a00", "#1d4ed8", "#8e44ad", "#0e7490", "#6b7280", "#4b5563", "#e74c3c", "#43a047", "#c98a00", "#2563eb", "#a855f7", "#0891b2", "#111827"]),
  palette("ayu-dark", "Ayu Dark", "dark", "#e6b450",
    { bg: "#0b0e14", fg: "#bfbdb6", cursor: "#e6b450", selection: "rgba(64, 159, 255, 0.25)" },
    ["#1e232b", "#ea6c73", "#7fd962", "#f9af4f", "#53bdfa", "#cda1fa", "#90e1c6", "#c7c7c7", "#686868", "#f07178", "#aad94c", "#ffb454", "#59c2ff", "#d2a6ff", "#95e6cb", "#ffffff"]),
  palette("ayu-light", "Ayu Light", "light", "#ff9940",
    { bg: "#fcfcfc", fg: "#5c6166", cursor: "#ff9940", selection: "rgba(3, 91, 214, 0.15)" },
    ["#000000", "#ea6c6d", "#6cbf43", "#eca944", "#3199e1", "#9e75c7", "#46ba94", "#bababa", "#686868", "#f07171", "#86b300", "#f2ae49", "#399ee6", "#a37acc", "#4cbf99", "#d1d1d1"]),
  palette("cyberpunk", "Cyberpunk", "dark", "#ff2e97",
    { bg: "#0c0a1a", fg: "#e6f1ff", cursor: "#00f0ff", selection: "rgba(255, 46, 151, 0.25)" },
    ["#120f26", "#ff2e97", "#00ff9c", "#fcee0c", "#00b3ff", "#c74ded", "#00f0ff", "#d7d7e7", "#4a3f73", "#ff5cad", "#5cffbe", "#fff35c", "#5ccaff", "#d98af2", "#5cf5ff", "#ffffff"]),
  palette("cyberpunk-scarlet", "Cyberpunk Scarlet", "dark", "#ff0055",
    { bg: "#101116", fg: "#ff0055", cursor: "#ff0055", selection: "rgba(255, 0, 85, 0.22)" },
    ["#101116", "#ff0051", "#01dc84", "#faff00", "#0271b6", "#c930c7", "#00c5c7", "#c7c7c7", "#686868", "#ff6e67", "#5ffa68", "#fffc67", "#6871ff", "#bd35ec", "#60fdff", "#ffffff"]),
  palette("catppuccin", "Catppuccin Mocha", "dark", "#cba6f7",
    { bg: "#1e1e2e", fg: "#cdd6f4", cursor: "#f5e0dc", selection: "rgba(88, 91, 112, 0.6)" },
    ["#45475a", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#f5c2e7", "#94e2d5", "#bac2de", "#585b70", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#f5c2e7", "#94e2d5", "#a6adc8"]),
  palette("dracula", "Dracula", "dark", "#bd93f9",
    { bg: "#282a36", fg: "#f8f8f2", cursor: "#f8f8f2", selection: "rgba(68, 71, 90, 0.9)" },
    ["#21222c", "#ff5555", "#50fa7b", "#f1fa8c", "#bd93f9", "#ff79c6", "#8be9fd", "#f8f8f2", "#6272a4", "#ff6e6e", "#69ff94", "#ffffa5", "#d6acff", "#ff92df", "#a4ffff", "#ffffff"]),
  palette("one-dark", "One Dark Pro", "dark", "#61afef",
    { bg: "#282c34", fg: "#abb2bf", cursor: "#528bff", selection: "rgba(62, 68, 81, 0.9)" },
    ["#3f4451", "#e05561", "#8cc265", "#d18f52", "#4aa5f0", "#c162de", "#42b3c2", "#d7dae0", "#4f5666", "#ff616e", "#a5e075", "#f0a45d", "#4dc4ff", "#de73ff", "#4cd1e0", "#e6e6e6"]),
  palette("nord-dark", "Nord Dark", "dark", "#88c0d0",
    { bg: "#2e3440", fg: "#d8dee9", cursor: "#d8dee9", selection: "rgba(67, 76, 94, 0.9)" },
    ["#3b4252", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0", "#e5e9f0", "#4c566a", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#8fbcbb", "#eceff4"]),
  palette("nord-light", "Nord Light", "light", "#5e81ac",
    { bg: "#eceff4", fg: "#2e3440", cursor: "#2e3440", selection: "rgba(216, 222, 233, 0.9)" },
    ["#3b4252", "#bf616a", "#5f7d4e", "#b08a3b", "#5e81ac", "#8f6f8f", "#4c8c9b", "#d8dee9", "#4c566a", "#bf616a", "#718f5f", "#c59a44", "#81a1c1", "#b48ead", "#5e9ca8", "#2e3440"]),
  palette("monokai", "Monokai", "dark", "#a6e22e",
    { bg: "#272822", fg: "#f8f8f2", cursor: "#f8f8f0", selection: "rgba(73, 72, 62, 0.9)" },
    ["#272822", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f8f8f2", "#75715e", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f9f8f5"]),
  palette("solarized-dark", "Solarized Dark", "dark", "#268bd2",
    { bg: "#002b36", fg: "#839496", cursor: "#93a1a1", selection: "rgba(7, 54, 66, 0.9)" },
    ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#586e75", "#cb4b16", "#859900", "#b58900", "#268bd2", "#6c71c4", "#2aa198", "#fdf6e3"]),
  palette("solarized-light", "Solarized Light", "light", "#b58900",
    { bg: "#fdf6e3", fg: "#657b83", cursor: "#586e75", selection: "rgba(238, 232, 213, 0.95)" },
    ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#586e75", "#cb4b16", "#859900", "#b58900", "#268bd2", "#6c71c4", "#2aa198", "#002b36"]),
  palette("material-dark", "Material Dark", "dark", "#82aaff",
    { bg: "#212121", fg: "#eeffff", cursor: "#ffcc00", selection: "rgba(97, 97, 97, 0.5)" },
    ["#000000", "#f07178", "#c3e88d", "#ffcb6b", "#82aaff", "#c792ea", "#89ddff", "#ffffff", "#545454", "#f07178", "#c3e88d", "#ffcb6b", "#82aaff", "#c792ea", "#89ddff", "#ffffff"]),
  palette("material-light", "Material Light", "light", "#6182b8",
    { bg: "#fafafa", fg: "#546e7a", cursor: "#272727", selection: "rgba(128, 203, 196, 0.3)" },
    ["#000000", "#e53935", "#91b859", "#ffb62c", "#6182b8", "#7c4dff", "#39adb5", "#aaaaaa", "#666666", "#e53935", "#91b859", "#ffb62c", "#6182b8", "#7c4dff", "#39adb5", "#272727"]),
  palette("homebrew", "Homebrew", "dark", "#28fe14",
    { bg: "#000000", fg: "#00ff00", cursor: "#23ff18", selection: "rgba(8, 63, 168, 0.6)" },
    ["#000000", "#990000", "#00a600", "#999900", "#0000b2", "#b200b2", "#00a6b2", "#bfbfbf", "#666666", "#e50000", "#00d900", "#e5e500", "#0000ff", "#e500e5", "#00e5e5", "#e5e5e5"]),
  palette("hacker-blue", "Hacker Blue", "dark", "#38bdf8",
    { bg: "#050a12", fg: "#7dd3fc", cursor: "#38bdf8", selection: "rgba(56, 189, 248, 0.22)" },
    ["#0b1524", "#f87171", "#4ade80", "#facc15", "#38bdf8", "#a78bfa", "#22d3ee", "#bae6fd", "#1e3a5f", "#fca5a5", "#86efac", "#fde047", "#7dd3fc", "#c4b5fd", "#67e8f9", "#f0f9ff"]),
];

export const DEFAULT_PALETTE = { dark: "tokyo-night", light: "paper-light" } as const;

/** The stored palette whatever its mode; without a valid one, the theme's default. */
export function paletteFor(id: string | null, resolvedTheme: "dark" | "light"): Palette {
  return PALETTES.find((p) => p.id === id) ?? PALETTES.find((p) => p.id === DEFAULT_PALETTE[resolvedTheme])!;
}

/**
 * The palette id to keep once the resolved theme has changed: a stored palette
 * of the other mode gives way to the new theme's default. Called only on a
 * change, so a dark palette chosen while the light theme is on stays chosen.
 * Without a valid stored palette nothing is stored: the default follows the theme.
 */
export function paletteAfterThemeChange(id: string | null, theme: "dark" | "light"): string | null {
  const stored = PALETTES.find((p) => p.id === id);
  if (!stored) return id;
  return stored.mode === theme ? stored.id : DEFAULT_PALETTE[theme];
}

export type PaletteFilter = "all" | "dark" | "light";

/** The picker's list: by mode, and a search over names and ids (case and accents ignored). */
export function filterPalettes(filter: PaletteFilter, search: string): Palette[] {
  const fold = (s: string) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  const words = fold(search).split(/\s+/).filter(Boolean);
  return PALETTES.filter(
    (p) => (filter === "all" || p.mode === filter) && words.every((w) => fold(p.name).includes(w) || p.id.includes(w)),
  );
}

export const FONT_STACKS: Record<string, string> = {
  "jetbrains-mono": '"JetBrains Mono", "DejaVu Sans Mono", "Liberation Mono", monospace',
  "sf-mono": '"SF Mono", Menlo, "DejaVu Sans Mono", monospace',
  "cascadia-code": '"Cascadia Code", Consolas, "DejaVu Sans Mono", monospace',
  "fira-code": '"Fira Code", "DejaVu Sans Mono", "Liberation Mono", monospace',
  menlo: 'Menlo, Monaco, "DejaVu Sans Mono", monospace',
  consolas: 'Consolas, "Liberation Mono", "DejaVu Sans Mono", monospace',
  monaco: 'Monaco, Menlo, "DejaVu Sans Mono", monospace',
  "system-mono": 'ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace',
};

export const PADDING_PX = { compact: 6, comfortable: 12, spacious: 18 } as const;

/** A palette colour (#rrggbb) at the given opacity, for a terminal over the wallpaper. */
export function withOpacity(color: string, opacity: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  if (!m) return color;
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  return `rgba(${r}, ${g}, ${b}, ${Math.round(opacity * 100) / 100})`;
}
