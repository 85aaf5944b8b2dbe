// The pane's back-end session: its connection, the way typed input and output
// take between the terminal and the session, and the handle other tools use.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { PaneConnection, type PaneTerminal, type PaneView } from "../../lib/paneConnection";
import { defaultPaneDeps } from "../../lib/paneDeps";
import type { PaneLeaf } from "../../lib/paneTree";
import { WriteCoalescer } from "../../lib/writeCoalescer";
import { OutputFlow } from "../../lib/outputFlow";
import { outputArray, releaseOutput, reportBacklog } from "../../platform/bridge";
import { noteInput, pieceLimit, TerminalFeed } from "../../lib/terminalFeed";
import * as api from "../../api/commands";
import { broadcastSessionIds } from "../../lib/broadcast";
import { insertionText, recentOutput, type CastRecorder } from "../../lib/terminalText";
import { usePrefs } from "../../stores/prefs";
import { useUi } from "../../stores/ui";
import { broadcastTargets, terminalRegistry, useWorkspace } from "../../stores/workspace";
import { onHostKeyTrusted, trustHostKey } from "../../stores/fileConnections";
import { copyText } from "../../components/ui";
import type { Xterm } from "./useXterm";
import { letGo, take } from "./paneKeeper";

// One for the page: every pane's undrawn output counts against the same marks.
const outputFlow = new OutputFlow(reportBacklog);

const encoder = new TextEncoder();

export const INITIAL_VIEW: PaneView = { state: "connecting", message: null, sessionId: null, route: [], challenge: null, reconnect: null };

/** A pane never takes the keyboard from a dialog: keys meant for a prompt would otherwise reach the shell. */
export function dialogInTheWay(): boolean {
  if (useUi.getState().authPrompts.length > 0) return true;
  const focused = typeof document !== "undefined" ? document.activeElement : null;
  return focused?.closest('[role="dialog"]') != null;
}

export interface PasteReview {
  text: string;
  sessionId: string | null;
}

export interface PaneSession {
  conn: PaneConnection | null;
  view: PaneView;
  /** Pastes into this pane alone, past synchronized input (a reviewed paste). */
  pasteHere(text: string): void;
}

const noSubscription = () => () => {};

/** What the session reads of the pane view that shows it: rebound when its pane moves to another tab. */
interface Binding {
  tabId: string;
  visibleActive: RefObject<boolean>;
  recorder: RefObject<CastRecorder | null>;
  review: RefObject<(r: PasteReview) => void>;
  direct: RefObject<boolean>;
}

interface KeptSession {
  conn: PaneConnection;
  binding: Binding;
  dispose(): void;
}

export function usePaneSession(p: {
  tabId: string;
  leaf: PaneLeaf;
  xterm: RefObject<Xterm | null>;
  recorder: RefObject<CastRecorder | null>;
  visibleActive: RefObject<boolean>;
  reviewPaste(review: PasteReview): void;
}): PaneSession {
  const { tabId, leaf, xterm, recorder, visibleActive, reviewPaste } = p;
  const [conn, setConn] = useState<PaneConnection | null>(null);
  // Set while a reviewed paste goes to this pane alone.
  const direct = useRef(false);
  const review = useRef(reviewPaste);
  review.current = reviewPaste;

  useEffect(() => {
    const key = `session:${leaf.paneId}`;
    const mine: Binding = { tabId, visibleActive, recorder, review, direct };
    const moved = take<KeptSession>(key);
    if (moved) {
      Object.assign(moved.binding, mine);
      setConn(moved.conn);
      return () => letGo(key, leaf.paneId, moved, moved.dispose);
    }
    const bound = mine;
    const { term } = xterm.current!;
    const flow = outputFlow.open();
    const feed = new TerminalFeed(
      { write: (piece, drawn) => term.write(piece, drawn) },
      { take: outputArray, release: releaseOutput },
      () => pieceLimit(),
    );
    const sink: PaneTerminal = {
      write: (bytes) => {
        bound.recorder.current?.push(bytes);
        feed.push(bytes, flow.written(bytes.length));
      },
      // Behind any output still waiting for xterm.
      writeText: (text) => feed.push(encoder.encode(text), () => {}),
      notice: (text, tone) =>
        feed.push(encoder.encode(`\r\n\x1b[${tone === "red" ? "31" : "90"}m${text.replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`), () => {}),
      size: () => (term.cols > 0 && term.rows > 0 ? { cols: term.cols, rows: term.rows } : null),
      focusIfActive: () => {
        if (bound.visibleActive.current && !dialogInTheWay()) term.focus();
      },
    };
    const deps = defaultPaneDeps({
      texts: usePrefs.getState().t.terminal,
      autoReconnect: () => usePrefs.getState().prefs.sshAutoReconnect,
      tmuxSourceLive: (sid) => Object.values(useWorkspace.getState().panes).some((r) => r.sessionId === sid),
    });
    // One trust for the page: the other views asking about the same key connect too.
    deps.api = { ...deps.api, trustHostKey: (hostPort, algorithm, fingerprint) => trustHostKey({ hostPort, algorithm, fingerprint }) };
    const c = new PaneConnection(
      { protocol: leaf.protocol, hostId: leaf.hostId, quickConfig: leaf.quickConfig, tmuxAttachment: leaf.tmuxAttachment },
      sink,
      deps,
    );
    const unsub = c.subscribe((v) => useWorkspace.getState().setPaneRuntime(leaf.paneId, { sessionId: v.sessionId, state: v.state }));
    const unsubTrust = onHostKeyTrusted((key) => c.keyTrusted(key));

    const writer = new WriteCoalescer(
      (target, data) => (target.broadcastIds ? api.broadcastWriteSessions(target.broadcastIds, data) : api.writeSession(target.sessionId, data)),
      (text, target) => c.writeFailed(text, target.sessionId),
    );
    const sendBytes = (bytes: ArrayLike<number>) => {
      noteInput();
      const sessionId = c.view.sessionId;
      if (!sessionId || c.view.state !== "connected") return;
      const st = useWorkspace.getState();
      const targets = st.broadcastEnabled && !bound.direct.current ? broadcastTargets(st) : [];
      const broadcastIds = targets.some((l) => l.paneId === leaf.paneId)
        ? broadcastSessionIds(sessionId, targets.map((l) => st.panes[l.paneId]?.sessionId))
        : null;
      writer.write({ sessionId, broadcastIds }, bytes);
    };
    const subs = [
      term.onData((d) => sendBytes(encoder.encode(d))),
      term.onBinary((d) => sendBytes(Array.from(d, (ch) => ch.charCodeAt(0) & 0xff))),
      term.onResize(({ cols, rows }) => c.resized(cols, rows)),
      term.onSelectionChange(() => {
        if (usePrefs.getState().prefs.copyOnSelect && term.hasSelection()) void copyText(term.getSelection());
      }),
    ];

    // Pastes with line breaks are reviewed before they reach the shell.
    const el = term.element!;
    const onPaste = (e: ClipboardEvent) => {
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (!/[\r\n]/.test(text) || !usePrefs.getState().prefs.confirmMultilinePaste) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      bound.review.current({ text, sessionId: c.view.sessionId });
    };
    el.addEventListener("paste", onPaste, true);

    terminalRegistry.set(leaf.paneId, {
      logicalLines(limit) {
        const buf = term.buffer.active;
        const out: { text: string; row: number }[] = [];
        for (let y = Math.max(0, buf.length - limit); y < buf.length; y++) {
          const line = buf.getLine(y);
          if (!line) continue;
          const text = line.translateToString(true);
          if (line.isWrapped && out.length > 0) out[out.length - 1].text = (out[out.length - 1].text + text).slice(0, 1200);
          else out.push({ text: text.slice(0, 1200), row: y });
        }
        return out;
      },
      scrollToRow(row) {
        term.scrollToLine(row);
      },
      recentOutput() {
        const buf = term.buffer.active;
        const lines: string[] = [];
        for (let y = Math.max(0, buf.length - 45); y < buf.length; y++) lines.push(buf.getLine(y)?.translateToString(true) ?? "");
        return recentOutput(lines);
      },
      insertCommand({ text, run, sessionId, pauseSync }) {
        const st = useWorkspace.getState();
        const tab = st.tabs.find((x) => x.id === st.activeTabId);
        if (!tab || tab.id !== bound.tabId || tab.activePaneId !== leaf.paneId || tab.viewMode === "files") return false;
        if (c.view.sessionId !== sessionId) return false;
        if (!run && st.broadcastEnabled) {
          if (!pauseSync) return false;
          st.setBroadcast(false);
        }
        sendBytes(encoder.encode(insertionText(text, term.modes.bracketedPasteMode, run)));
        return true;
      },
    });

    const unsubPrefs = usePrefs.subscribe((now, before) => {
      if (now.prefs.sshAutoReconnect !== before.prefs.sshAutoReconnect) c.preferenceChanged();
    });

    setConn(c);
    c.connect();
    const dispose = () => {
      unsubPrefs();
      el.removeEventListener("paste", onPaste, true);
      subs.forEach((s) => s.dispose());
      unsub();
      unsubTrust();
      c.dispose();
      writer.reset();
      terminalRegistry.delete(leaf.paneId);
      useWorkspace.getState().setPaneRuntime(leaf.paneId, null);
      feed.dispose();
      flow.dispose();
    };
    return () => letGo(key, leaf.paneId, { conn: c, binding: bound, dispose } satisfies KeptSession, dispose);
    // The pane's identity is fixed for its life.
  }, [leaf.paneId]); // eslint-disable-line react-hooks/exhaustive-deps

  const subscribe = useCallback((cb: () => void) => (conn ? conn.subscribe(cb) : noSubscription()), [conn]);
  const view = useSyncExternalStore(subscribe, () => conn?.view ?? INITIAL_VIEW);

  const pasteHere = useCallback((text: string) => {
    direct.current = true;
    try {
      xterm.current?.term.paste(text);
    } finally {
      direct.current = false;
    }
  }, [xterm]);

  return { conn, view, pasteHere };
}
