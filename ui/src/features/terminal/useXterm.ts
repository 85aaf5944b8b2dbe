// The pane's terminal emulator: created into its host element, fitted to it,
// and kept in step with the appearance preferences without re-rendering.
import { useLayoutEffect, useRef, type RefObject } from "react";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { FONT_STACKS, paletteFor } from "../../lib/palettes";
import { KEYS, readKey } from "../../lib/storage";
import { usePrefs } from "../../stores/prefs";

export interface Xterm {
  term: Terminal;
  search: SearchAddon;
  /** Fits the terminal to its element (when the element is big enough to hold one). */
  fit(): void;
  /** Fits and redraws every row: for a terminal that was hidden and shows again. */
  repaint(): void;
}

type PrefsState = ReturnType<typeof usePrefs.getState>;

function appearance(p: PrefsState): ITerminalOptions {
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
    theme: paletteFor(readKey(KEYS.termTheme), p.resolvedTheme).theme,
  };
}

export function useXterm(hostRef: RefObject<HTMLDivElement | null>): RefObject<Xterm | null> {
  const ref = useRef<Xterm | null>(null);

  // A layout effect: the terminal exists, sized, before any passive effect of the pane connects it.
  useLayoutEffect(() => {
    const el = hostRef.current!;
    const p = usePrefs.getState();
    const term = new Terminal({ ...appearance(p), scrollback: p.prefs.scrollback, allowProposedApi: true });
    const fitAddon = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fitAddon);
    term.loadAddon(search);
    term.loadAddon(new WebLinksAddon());
    term.open(el);
    let disposed = false;
    void import("@xterm/addon-webgl")
      .then(({ WebglAddon }) => {
        if (disposed) return;
        const gl = new WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        term.loadAddon(gl);
      })
      .catch(() => {
        // The DOM renderer stays in place.
      });

    const fit = () => {
      if (el.clientWidth <= 20 || el.clientHeight <= 20) return;
      const dims = fitAddon.proposeDimensions();
      if (!dims || dims.cols < 2 || dims.rows < 1) return;
      if (dims.cols !== term.cols || dims.rows !== term.rows) term.resize(dims.cols, dims.rows);
    };
    const repaint = () => {
      fit();
      term.refresh(0, term.rows - 1);
    };
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    fit();
    ref.current = { term, search, fit, repaint };

    // Appearance applies live to every pane; scrollback only to new ones.
    const unsubscribe = usePrefs.subscribe((now, before) => {
      if (now.prefs === before.prefs && now.fontSize === before.fontSize && now.resolvedTheme === before.resolvedTheme) return;
      term.options = appearance(now);
    });

    return () => {
      disposed = true;
      unsubscribe();
      ro.disconnect();
      ref.current = null;
      term.dispose();
    };
  }, [hostRef]);

  return ref;
}
