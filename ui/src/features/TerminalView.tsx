import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Terminal, type IDisposable } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import {
  ArrowDownRight, ArrowUpLeft, ChevronDown, ChevronUp, CircleDot, ClipboardPaste, Copy, Eraser, FileDown, Ellipsis, RotateCw, ScrollText, Search,
  ShieldAlert, ShieldQuestion, SplitSquareHorizontal, SplitSquareVertical, TextSelect, X,
} from "lucide-react";
import { PaneConnection, type PaneTerminal, type PaneView } from "../lib/paneConnection";
import { defaultPaneDeps } from "../lib/paneDeps";
import { movePane, type PaneLeaf } from "../lib/paneTree";
import { WriteCoalescer } from "../lib/writeCoalescer";
import { OutputFlow } from "../lib/outputFlow";
import { reportBacklog } from "../platform/bridge";
import * as api from "../api/commands";
import { broadcastSessionIds } from "../lib/broadcast";
import { bufferExportText, CastRecorder, classifyLogLine, exportBaseName, insertionText, recentOutput } from "../lib/terminalText";
import { useLogPreferences } from "./terminalLogPreferences";
import { FONT_STACKS, PADDING_PX, paletteFor } from "../lib/palettes";
import { KEYS, readKey } from "../lib/storage";
import { saveTextFile } from "../platform/saveText";
import { usePrefs, useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { broadcastTargets, terminalRegistry, useWorkspace } from "../stores/workspace";
import { Button, ContextMenu, copyText, IconButton, Modal, type MenuItem } from "../components/ui";

// A pane never takes the keyboard from a dialog: keys meant for a password
// prompt would otherwise go to the shell (and, with synchronized input, to
// every shell).
function dialogInTheWay(): boolean {
  if (useUi.getState().authPrompts.length > 0) return true;
  const focused = typeof document !== "undefined" ? document.activeElement : null;
  return focused?.closest('[role="dialog"]') != null;
}

// One for the page: every pane's undrawn output counts against the same marks.
const outputFlow = new OutputFlow(reportBacklog);

const encoder = new TextEncoder();

interface Props {
  tabId: string;
  leaf: PaneLeaf;
  visible: boolean;
  active: boolean;
}

export default function TerminalView({ tabId, leaf, visible, active }: Props) {
  const t = useT();
  const prefs = usePrefs((s) => s.prefs);
  const fontSize = usePrefs((s) => s.fontSize);
  const resolvedTheme = usePrefs((s) => s.resolvedTheme);
  const ws = useWorkspace();
  const paneDialog = useUi((s) => s.paneDialog);
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const searchRef = useRef<SearchAddon | null>(null);
  const connRef = useRef<PaneConnection | null>(null);
  const recorderRef = useRef<CastRecorder | null>(null);
  // Set while a reviewed paste goes to this pane alone, bypassing synchronized input.
  const directRef = useRef(false);
  const visibleActive = useRef(visible && active);
  visibleActive.current = visible && active;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [pasteReview, setPasteReview] = useState<{ text: string; sessionId: string | null } | null>(null);
  const [recording, setRecording] = useState(false);

  const inBroadcast = ws.broadcastEnabled && broadcastTargets(ws).some((l) => l.paneId === leaf.paneId);

  // One terminal and one connection per mounted pane.
  useEffect(() => {
    const el = hostRef.current!;
    const p = usePrefs.getState();
    const term = new Terminal({
      fontFamily: FONT_STACKS[p.prefs.fontFamily] ?? FONT_STACKS["jetbrains-mono"],
      fontSize: p.fontSize,
      fontWeight: p.prefs.fontWeight,
      fontWeightBold: p.prefs.fontWeightBold,
      lineHeight: p.prefs.lineHeight,
      letterSpacing: p.prefs.letterSpacing,
      cursorStyle: p.prefs.cursor,
      cursorBlink: p.prefs.blink,
      drawBoldTextInBrightColors: p.prefs.drawBoldInBrightColors,
      scrollback: p.prefs.scrollback,
      theme: paletteFor(readKey(KEYS.termTheme), p.resolvedTheme).theme,
      allowProposedApi: true,
    });
    termRef.current = term;
    const fit = new FitAddon();
    const search = new SearchAddon();
    searchRef.current = search;
    term.loadAddon(fit);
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

    const flow = outputFlow.open();
    const sink: PaneTerminal = {
      write: (bytes) => {
        recorderRef.current?.push(bytes);
        const drawn = flow.written(bytes.length);
        try {
          term.write(bytes, drawn);
        } catch (err) {
          drawn(); // refused output must not hold the sessions back
          throw err;
        }
      },
      writeText: (text) => term.write(text),
      notice: (text, tone) => term.write(`\r\n\x1b[${tone === "red" ? "31" : "90"}m${text.replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`),
      size: () => (term.cols > 0 && term.rows > 0 ? { cols: term.cols, rows: term.rows } : null),
      focusIfActive: () => {
        if (visibleActive.current && !dialogInTheWay()) term.focus();
      },
    };
    const texts = usePrefs.getState().t.terminal;
    const conn = new PaneConnection(
      { protocol: leaf.protocol, hostId: leaf.hostId, quickConfig: leaf.quickConfig, tmuxAttachment: leaf.tmuxAttachment },
      sink,
      defaultPaneDeps({
        texts,
        autoReconnect: () => usePrefs.getState().prefs.sshAutoReconnect,
        tmuxSourceLive: (sid) => Object.values(useWorkspace.getState().panes).some((r) => r.sessionId === sid),
      }),
    );
    connRef.current = conn;
    const unsub = conn.subscribe((v) => useWorkspace.getState().setPaneRuntime(leaf.paneId, { sessionId: v.sessionId, state: v.state }));

    const writer = new WriteCoalescer(
      (target, data) => (target.broadcastIds ? api.broadcastWriteSessions(target.broadcastIds, data) : api.writeSession(target.sessionId, data)),
      (text) => conn.writeFailed(text),
    );
    const sendBytes = (bytes: ArrayLike<number>) => {
      const sessionId = conn.view.sessionId;
      if (!sessionId || conn.view.state !== "connected") return;
      const st = useWorkspace.getState();
      const targets = st.broadcastEnabled && !directRef.current ? broadcastTargets(st) : [];
      const broadcastIds = targets.some((l) => l.paneId === leaf.paneId)
        ? broadcastSessionIds(sessionId, targets.map((l) => st.panes[l.paneId]?.sessionId))
        : null;
      writer.write({ sessionId, broadcastIds }, bytes);
    };
    const onData = term.onData((d) => sendBytes(encoder.encode(d)));
    const onBinary = term.onBinary((d) => sendBytes(Array.from(d, (c) => c.charCodeAt(0) & 0xff)));
    const onResize = term.onResize(({ cols, rows }) => conn.resized(cols, rows));
    const onSelection = term.onSelectionChange(() => {
      if (usePrefs.getState().prefs.copyOnSelect && term.hasSelection()) void copyText(term.getSelection());
    });

    const doFit = () => {
      if (el.clientWidth <= 20 || el.clientHeight <= 20) return;
      const dims = fit.proposeDimensions();
      if (!dims || dims.cols < 2 || dims.rows < 1) return;
      if (dims.cols !== term.cols || dims.rows !== term.rows) term.resize(dims.cols, dims.rows);
    };
    const ro = new ResizeObserver(doFit);
    ro.observe(el);
    doFit();

    // Pastes with line breaks are reviewed before they reach the shell.
    const onPaste = (e: ClipboardEvent) => {
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (!/[\r\n]/.test(text) || !usePrefs.getState().prefs.confirmMultilinePaste) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setPasteReview({ text, sessionId: conn.view.sessionId });
    };
    el.addEventListener("paste", onPaste, true);

    terminalRegistry.set(leaf.paneId, {
      logicalLines(limit) {
        const buf = term.buffer.active;
        const out: { text: string; row: number }[] = [];
        const start = Math.max(0, buf.length - limit);
        for (let y = start; y < buf.length; y++) {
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
        if (!tab || tab.id !== tabId || tab.activePaneId !== leaf.paneId || tab.viewMode === "files") return false;
        if (conn.view.sessionId !== sessionId) return false;
        if (!run && st.broadcastEnabled) {
          if (!pauseSync) return false;
          st.setBroadcast(false);
        }
        sendBytes(encoder.encode(insertionText(text, term.modes.bracketedPasteMode, run)));
        return true;
      },
    });

    conn.connect();
    return () => {
      disposed = true;
      el.removeEventListener("paste", onPaste, true);
      ro.disconnect();
      onData.dispose();
      onBinary.dispose();
      onResize.dispose();
      onSelection.dispose();
      unsub();
      conn.dispose();
      writer.reset();
      terminalRegistry.delete(leaf.paneId);
      useWorkspace.getState().setPaneRuntime(leaf.paneId, null);
      term.dispose();
      flow.dispose();
      termRef.current = null;
    };
    // The pane's identity is fixed for its life; appearance changes are applied below.
  }, [leaf.paneId]); // eslint-disable-line react-hooks/exhaustive-deps

  // Live appearance.
  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    term.options.fontSize = fontSize;
    term.options.fontFamily = FONT_STACKS[prefs.fontFamily] ?? FONT_STACKS["jetbrains-mono"];
    term.options.cursorStyle = prefs.cursor;
    term.options.cursorBlink = prefs.blink;
    term.options.lineHeight = prefs.lineHeight;
    term.options.letterSpacing = prefs.letterSpacing;
    term.options.theme = paletteFor(readKey(KEYS.termTheme), resolvedTheme).theme;
  }, [fontSize, prefs, resolvedTheme]);

  useEffect(() => {
    connRef.current?.preferenceChanged();
  }, [prefs.sshAutoReconnect]);

  // Log markers: error and warning rows of the viewport get a coloured edge.
  const highlighting = useLogPreferences((s) => s.highlighting);
  useEffect(() => {
    const term = termRef.current;
    if (!term || !visible || !highlighting) return;
    let marks: IDisposable[] = [];
    const clear = () => {
      marks.forEach((m) => m.dispose());
      marks = [];
    };
    const refresh = () => {
      clear();
      const buf = term.buffer.active;
      const cursorAbs = buf.baseY + buf.cursorY;
      const end = Math.min(buf.length, buf.viewportY + term.rows);
      for (let y = buf.viewportY; y < end && marks.length < 180; y++) {
        const level = classifyLogLine(buf.getLine(y)?.translateToString(true) ?? "");
        if (!level) continue;
        const marker = term.registerMarker(y - cursorAbs);
        if (!marker) continue;
        const deco = term.registerDecoration({ marker, x: 0, width: 1, layer: "top" });
        deco?.onRender((el) => {
          el.style.boxShadow = `inset 3px 0 0 ${level === "error" ? "#f43f5e" : "#f59e0b"}`;
        });
        marks.push(marker);
      }
    };
    refresh();
    const id = setInterval(refresh, 600);
    return () => {
      clearInterval(id);
      clear();
    };
  }, [visible, highlighting]);

  useEffect(() => {
    if (visible && active && !dialogInTheWay()) termRef.current?.focus();
  }, [visible, active]);

  const view = useSyncExternalStore(
    (cb) => connRef.current?.subscribe(cb) ?? (() => {}),
    () => connRef.current?.view ?? INITIAL_VIEW,
  );

  useEffect(() => {
    // A dialog in a hidden tab cannot be seen, so it holds nothing up until its tab shows.
    const open = visible && (view.challenge !== null || pasteReview !== null);
    if (!open) return;
    paneDialog(1);
    return () => paneDialog(-1);
  }, [visible, view.challenge, pasteReview, paneDialog]);

  const exportBuffer = () => {
    const term = termRef.current;
    if (!term) return;
    const buf = term.buffer.active;
    const lines: string[] = [];
    for (let y = 0; y < buf.length; y++) lines.push(buf.getLine(y)?.translateToString(true) ?? "");
    void saveTextFile(`${exportBaseName(leaf.title, new Date())}.log`, bufferExportText(lines)).catch(saveFailed);
  };

  const saveFailed = (err: unknown) => {
    termRef.current?.write(`\r\n\x1b[31m${String(err).replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`);
  };

  const toggleRecording = () => {
    if (recorderRef.current) {
      const term = termRef.current;
      const doc = recorderRef.current.finish({ cols: term?.cols, rows: term?.rows, title: leaf.title });
      recorderRef.current = null;
      setRecording(false);
      void saveTextFile(`${exportBaseName(leaf.title, new Date())}.cast`, doc).catch(saveFailed);
    } else {
      recorderRef.current = new CastRecorder();
      setRecording(true);
    }
  };

  const pasteFromClipboard = async () => {
    try {
      const text = await navigator.clipboard.readText();
      if (!text) return;
      if (/[\r\n]/.test(text) && usePrefs.getState().prefs.confirmMultilinePaste) setPasteReview({ text, sessionId: connRef.current?.view.sessionId ?? null });
      else termRef.current?.paste(text);
    } catch {
      // Clipboard unavailable.
    }
  };

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const term = termRef.current;
    if (prefs.rightClickPaste && term) {
      if (term.hasSelection()) {
        void copyText(term.getSelection());
        term.clearSelection();
      } else void pasteFromClipboard();
      return;
    }
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const menuItems: MenuItem[] = useMemo(() => [
    { label: t.terminal.copy, icon: <Copy size={14} />, onSelect: () => termRef.current?.hasSelection() && void copyText(termRef.current.getSelection()) },
    { label: t.terminal.paste, icon: <ClipboardPaste size={14} />, onSelect: () => void pasteFromClipboard() },
    { label: t.terminal.selectAll, icon: <TextSelect size={14} />, onSelect: () => termRef.current?.selectAll() },
    { label: t.terminal.clear, icon: <Eraser size={14} />, onSelect: () => termRef.current?.clear() },
    { label: t.terminal.find, icon: <Search size={14} />, onSelect: () => setSearchOpen(true) },
    { separator: true, label: "" },
    { label: t.terminal.splitRight, icon: <SplitSquareHorizontal size={14} />, onSelect: () => { ws.setActivePane(tabId, leaf.paneId); ws.splitActive("horizontal"); } },
    { label: t.terminal.splitDown, icon: <SplitSquareVertical size={14} />, onSelect: () => { ws.setActivePane(tabId, leaf.paneId); ws.splitActive("vertical"); } },
    { label: t.terminal.movePaneEarlier, icon: <ArrowUpLeft size={14} />, onSelect: () => ws.updateTree(tabId, (tree) => movePane(tree, leaf.paneId, -1)) },
    { label: t.terminal.movePaneLater, icon: <ArrowDownRight size={14} />, onSelect: () => ws.updateTree(tabId, (tree) => movePane(tree, leaf.paneId, 1)) },
    { separator: true, label: "" },
    { label: t.terminal.logs, icon: <ScrollText size={14} />, onSelect: () => { ws.setActivePane(tabId, leaf.paneId); useUi.getState().setPanel("logs"); } },
    { label: t.terminal.exportBuffer, icon: <FileDown size={14} />, onSelect: exportBuffer },
    { label: recording ? t.terminal.stopRecord : t.terminal.record, icon: <CircleDot size={14} />, onSelect: toggleRecording },
    { separator: true, label: "" },
    { label: t.terminal.closePane, icon: <X size={14} />, danger: true, onSelect: () => ws.closePane(tabId, leaf.paneId) },
  // eslint-disable-next-line react-hooks/exhaustive-deps
  ], [t, recording, tabId, leaf.paneId]);

  const lastRoute = view.route[view.route.length - 1];
  const headerText =
    view.state === "connecting" && lastRoute
      ? `${t.route.hop} ${lastRoute.hop} ${t.route.of} ${lastRoute.total} · ${t.route.stages[lastRoute.stage]}`
      : view.state === "connected"
        ? leaf.subtitle || view.message || t.terminal.connected
        : view.message ?? (view.state === "connecting" ? t.terminal.connecting : "");
  const stateColor = { connecting: "bg-amber-400", connected: "bg-emerald-400", closed: "bg-zinc-500", error: "bg-rose-500" }[view.state];
  const hops = lastRoute?.total ?? 0;
  const showStrip = leaf.protocol === "ssh" && view.route.length > 0 && (hops > 1 || (view.state === "error" && !view.challenge));
  const palette = paletteFor(readKey(KEYS.termTheme), resolvedTheme);

  return (
    <div
      className={`flex h-full min-h-0 flex-col overflow-hidden rounded-lg border ${active ? "border-line-strong" : "border-line-subtle"}`}
      onMouseDown={() => ws.setActivePane(tabId, leaf.paneId)}
    >
      <div className="flex h-8 shrink-0 items-center gap-2 border-b border-line-subtle bg-pane px-2.5">
        <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${stateColor}`} />
        <span className="shrink-0 truncate text-[12px] font-medium text-fg">{leaf.title}</span>
        <span className="min-w-0 flex-1 truncate text-[11.5px] text-fg-3">{headerText}</span>
        {recording && <span className="rounded bg-rose-soft px-1.5 text-[10px] font-semibold text-rose-fg">{t.terminal.recording}</span>}
        {inBroadcast && <span className="rounded bg-amber-soft px-1.5 text-[10px] font-semibold tracking-wider text-amber-fg">{t.terminal.sync}</span>}
        {view.reconnect && (
          <span className="flex items-center gap-1.5 text-[11.5px] text-amber-fg">
            {t.terminal.reconnectingIn(view.reconnect.remaining)}
            <button type="button" className="underline" onClick={() => connRef.current?.reconnectNow()}>{t.terminal.reconnectNow}</button>
            <IconButton label={t.terminal.cancelReconnect} className="!h-5 !w-5" onClick={() => connRef.current?.cancelReconnect()}>
              <X size={12} />
            </IconButton>
          </span>
        )}
        {(view.state === "closed" || view.state === "error") && !view.reconnect && (
          <Button className="!px-2 !py-0.5 text-[11.5px]" onClick={() => connRef.current?.connect()}>
            <RotateCw size={12} />
            {t.terminal.reconnect}
          </Button>
        )}
        <IconButton label={t.terminal.find} className="!h-6 !w-6" onClick={() => setSearchOpen((o) => !o)}>
          <Search size={13} />
        </IconButton>
        <IconButton label="Menu" className="!h-6 !w-6" onClick={(e) => { const r = e.currentTarget.getBoundingClientRect(); setMenu({ x: r.right - 210, y: r.bottom + 2 }); }}>
          <Ellipsis size={14} />
        </IconButton>
      </div>
      {showStrip && (
        <div className="flex shrink-0 flex-wrap gap-1 border-b border-line-subtle bg-pane px-2.5 py-1.5">
          {view.route.map((s, i) => (
            <span key={i} className="rounded border border-line px-1.5 py-px font-mono text-[10.5px] text-fg-2">
              {s.hop}/{s.total} {s.host}:{s.port} · {t.route.stages[s.stage]}
            </span>
          ))}
        </div>
      )}
      {searchOpen && (
        <div className="flex shrink-0 items-center gap-1 border-b border-line-subtle bg-pane px-2 py-1">
          <input
            autoFocus
            className="field !py-1 text-[12px]"
            placeholder={t.terminal.find}
            value={query}
            onChange={(e) => { setQuery(e.target.value); searchRef.current?.findNext(e.target.value, { incremental: true }); }}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.shiftKey ? searchRef.current?.findPrevious(query) : searchRef.current?.findNext(query));
              if (e.key === "Escape") { setSearchOpen(false); termRef.current?.focus(); }
            }}
          />
          <IconButton label={t.terminal.findPrev} onClick={() => searchRef.current?.findPrevious(query)}><ChevronUp size={14} /></IconButton>
          <IconButton label={t.terminal.findNext} onClick={() => searchRef.current?.findNext(query)}><ChevronDown size={14} /></IconButton>
          <IconButton label={t.terminal.close} onClick={() => setSearchOpen(false)}><X size={14} /></IconButton>
        </div>
      )}
      <div className="relative min-h-0 flex-1" style={{ background: palette.theme.background, padding: PADDING_PX[prefs.terminalPadding] }} onContextMenu={onContextMenu}>
        <div ref={hostRef} className="h-full w-full" />
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
      {view.challenge && <HostKeyDialog view={view} onTrust={() => void connRef.current?.trustAndConnect()} onClose={() => connRef.current?.dismissChallenge()} />}
      {pasteReview && (
        <Modal
          title={t.terminal.pasteTitle}
          icon={<ClipboardPaste size={16} className="text-accent" />}
          onClose={() => setPasteReview(null)}
          width={560}
          footer={
            <>
              <Button variant="ghost" onClick={() => setPasteReview(null)}>{t.terminal.cancel}</Button>
              <Button variant="primary" data-autofocus onClick={() => {
                const review = pasteReview;
                setPasteReview(null);
                // Only into the same pane and the same session it was reviewed for.
                if (connRef.current && connRef.current.view.sessionId === review.sessionId && review.sessionId) {
                  directRef.current = true;
                  try {
                    termRef.current?.paste(review.text);
                  } finally {
                    directRef.current = false;
                  }
                }
              }}>
                {inBroadcast ? t.terminal.pasteOnly(leaf.title) : t.terminal.pasteHere}
              </Button>
            </>
          }
        >
          <p className="mb-2 text-[12px] text-fg-2">{t.terminal.pasteIntro(pasteReview.text.split(/\r\n|\r|\n/).length)}</p>
          <pre className="selectable max-h-[300px] overflow-auto rounded-lg border border-line bg-pane p-3 font-mono text-[12px] text-fg">{pasteReview.text}</pre>
        </Modal>
      )}
    </div>
  );
}

const INITIAL_VIEW: PaneView = { state: "connecting", message: null, sessionId: null, route: [], challenge: null, reconnect: null };

function HostKeyDialog({ view, onTrust, onClose }: { view: PaneView; onTrust: () => void; onClose: () => void }) {
  const t = useT();
  const c = view.challenge!;
  const mismatch = c.status === "mismatch";
  const row = (label: string, value: string, strong = false) => (
    <div className="grid grid-cols-[150px_1fr] gap-2 py-1.5">
      <span className="text-[12px] text-fg-3">{label}</span>
      <span className={`selectable break-all font-mono text-[12px] ${strong ? "text-fg" : "text-fg-2"}`}>{value}</span>
    </div>
  );
  return (
    <Modal
      title={mismatch ? t.terminal.changedTitle : t.terminal.verifyTitle}
      icon={mismatch ? <ShieldAlert size={17} className="text-rose-fg" /> : <ShieldQuestion size={17} className="text-amber-fg" />}
      tone={mismatch ? "danger" : "default"}
      onClose={onClose}
      width={560}
      footer={
        mismatch ? (
          <Button variant="primary" data-autofocus onClick={onClose}>{t.terminal.close}</Button>
        ) : (
          <>
            <Button variant="ghost" data-autofocus onClick={onClose}>{t.terminal.cancel}</Button>
            <Button variant="primary" onClick={onTrust}>{t.terminal.trustConnect}</Button>
          </>
        )
      }
    >
      <p className="mb-3 text-[12.5px] leading-relaxed text-fg-2">{mismatch ? t.terminal.changedIntro : t.terminal.verifyIntro}</p>
      <div className="rounded-lg border border-line bg-pane px-3 py-1">
        {row(t.terminal.server, c.hostPort)}
        {c.hop !== undefined && c.total !== undefined && row(t.route.hop, t.terminal.hopOf(c.hop, c.total))}
        {row(t.terminal.algorithm, c.algorithm)}
        {row(mismatch ? t.terminal.received : t.terminal.fingerprint, c.fingerprint, true)}
        {mismatch && row(t.terminal.expected, c.expectedFingerprint ?? "—")}
      </div>
    </Modal>
  );
}
