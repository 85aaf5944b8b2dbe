// The pane's terminal emulator: created into its host element, fitted to it,
// and kept in step with the appearance preferences without re-rendering.
import { useLayoutEffect, useRef, type RefObject } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { appearanceChanged, terminalOptions, gpuRendererAllowed } from "../../lib/terminalAppearance";
import { usePrefs } from "../../stores/prefs";
import { letGo, take } from "./paneKeeper";

export interface Xterm {
  term: Terminal;
  search: SearchAddon;
  /** Fits the terminal to its element (when the element is big enough to hold one). */
  fit(): void;
  /** Fits and redraws every row: for a terminal that was hidden and shows again. */
  repaint(): void;
  dispose(): void;
}

/** A terminal kept across a move of its pane, and how it settles into its new host element. */
interface KeptXterm {
  xterm: Xterm;
  moveTo(el: HTMLDivElement): void;
}

/** With a `paneId`, the terminal outlives a move of its pane to another tab (paneKeeper.ts). */
export function useXterm(hostRef: RefObject<HTMLDivElement | null>, paneId?: string): RefObject<Xterm | null> {
  const ref = useRef<Xterm | null>(null);

  // A layout effect: the terminal exists, sized, before any passive effect of the pane connects it.
  useLayoutEffect(() => {
    const key = `xterm:${paneId}`;
    const moved = paneId ? take<KeptXterm>(key) : null;
    if (moved) {
      moved.moveTo(hostRef.current!);
      ref.current = moved.xterm;
      return () => {
        ref.current = null;
        letGo(key, paneId!, moved, () => moved.xterm.dispose());
      };
    }
    let el = hostRef.current!;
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
    // The terminal's own element (xterm's canvas and its GPU context with it) moves whole.
    const moveTo = (next: HTMLDivElement) => {
      ro.unobserve(el);
      el = next;
      if (term.element) el.appendChild(term.element);
      ro.observe(el);
    };

    // Appearance applies live to every pane; scrollback only to new ones.
    const unsubscribe = usePrefs.subscribe((now, before) => {
      if (!appearanceChanged(now, before)) return;
      syncRenderer(gpuRendererAllowed(now));
      term.options = terminalOptions(now);
    });

    const dispose = () => {
      disposed = true;
      unsubscribe();
      ro.disconnect();
      term.dispose();
    };
    const xterm: Xterm = { term, search, fit, repaint, dispose };
    ref.current = xterm;

    return () => {
      ref.current = null;
      if (paneId) letGo(key, paneId, { xterm, moveTo } satisfies KeptXterm, dispose);
      else dispose();
    };
  }, [hostRef, paneId]);

  return ref;
}
