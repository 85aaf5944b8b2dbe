// The pane's terminal emulator: created into its host element, fitted to it,
// and kept in step with the appearance preferences without re-rendering.
import { useLayoutEffect, useRef, type RefObject } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { appearanceChanged, terminalOptions, gpuRendererAllowed } from "../../lib/terminalAppearance";
import { usePrefs } from "../../stores/prefs";

export interface Xterm {
  term: Terminal;
  search: SearchAddon;
  /** Fits the terminal to its element (when the element is big enough to hold one). */
  fit(): void;
  /** Fits and redraws every row: for a terminal that was hidden and shows again. */
  repaint(): void;
}

export function useXterm(hostRef: RefObject<HTMLDivElement | null>): RefObject<Xterm | null> {
  const ref = useRef<Xterm | null>(null);

  // A layout effect: the terminal exists, sized, before any passive effect of the pane connects it.
  useLayoutEffect(() => {
    const el = hostRef.current!;
    const p = usePrefs.getState();
    const term = new Terminal({ ...terminalOptions(p), scrollback: p.prefs.scrollback, allowProposedApi: true });
    const fitAddon = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fitAddon);
    term.loadAddon(search);
    term.loadAddon(new WebLinksAddon());
    term.open(el);
    let disposed = false;
    let gl: { dispose(): void } | null = null;
    let glLoading = false;
    const syncRenderer = (wanted: boolean) => {
      if (!wanted) {
        gl?.dispose();
        gl = null;
        return;
      }
      if (gl || glLoading) return;
      glLoading = true;
      void import("@xterm/addon-webgl")
        .then(({ WebglAddon }) => {
          glLoading = false;
          if (disposed || !gpuRendererAllowed(usePrefs.getState())) return;
          const addon = new WebglAddon();
          addon.onContextLoss(() => {
            addon.dispose();
            if (gl === addon) gl = null;
          });
          term.loadAddon(addon);
          gl = addon;
        })
        .catch(() => {
          // The DOM renderer stays in place.
          glLoading = false;
        });
    };
    syncRenderer(gpuRendererAllowed(p));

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
      if (!appearanceChanged(now, before)) return;
      syncRenderer(gpuRendererAllowed(now));
      term.options = terminalOptions(now);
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
