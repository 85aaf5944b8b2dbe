// Terminal palettes built into this build: the dark and light defaults.
import type { ITheme } from "@xterm/xterm";

export interface Palette {
  id: string;
  name: string;
  mode: "dark" | "light";
  theme: ITheme;
}

export const PALETTES: Palette[] = [
  {
    id: "tokyo-night",
    name: "Tokyo Night",
    mode: "dark",
    theme: {
      background: "#0d0f14", foreground: "#c0caf5", cursor: "#7aa2f7", cursorAccent: "#0d0f14",
      selectionBackground: "rgba(122, 162, 247, 0.25)",
      black: "#15161e", red: "#f7768e", green: "#9ece6a", yellow: "#e0af68", blue: "#7aa2f7", magenta: "#bb9af7", cyan: "#7dcfff", white: "#a9b1d6",
      brightBlack: "#414868", brightRed: "#f7768e", brightGreen: "#9ece6a", brightYellow: "#e0af68", brightBlue: "#7aa2f7", brightMagenta: "#bb9af7", brightCyan: "#7dcfff", brightWhite: "#c0caf5",
    },
  },
  {
    id: "paper-light",
    name: "Paper Light",
    mode: "light",
    theme: {
      background: "#fbfbfd", foreground: "#1f2933", cursor: "#0369a1", cursorAccent: "#fbfbfd",
      selectionBackground: "rgba(3, 105, 161, 0.18)",
      black: "#1f2933", red: "#c0392b", green: "#2e7d32", yellow: "#a66a00", blue: "#1d4ed8", magenta: "#8e44ad", cyan: "#0e7490", white: "#6b7280",
      brightBlack: "#4b5563", brightRed: "#e74c3c", brightGreen: "#43a047", brightYellow: "#c98a00", brightBlue: "#2563eb", brightMagenta: "#a855f7", brightCyan: "#0891b2", brightWhite: "#111827",
    },
  },
];

export function paletteFor(id: string | null, resolvedTheme: "dark" | "light"): Palette {
  const stored = PALETTES.find((p) => p.id === id);
  if (stored && stored.mode === resolvedTheme) return stored;
  return PALETTES.find((p) => p.id === (resolvedTheme === "light" ? "paper-light" : "tokyo-night"))!;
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
