import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import {
  ArrowDownRight, ArrowUpLeft, ChevronDown, ChevronRight, ChevronUp, CircleDot, ClipboardPaste, Copy, Eraser, FileDown, Ellipsis, RotateCw, ScrollText, Search,
  ShieldAlert, ShieldQuestion, SplitSquareHorizontal, SplitSquareVertical, TextSelect, X,
} from "lucide-react";
import type { PaneConnection, PaneView } from "../lib/paneConnection";
import { movePane, type PaneLeaf } from "../lib/paneTree";
import { DROP_TARGET, onDropAt, pastedPaths } from "../lib/desktopDrop";
import { bufferExportText, CastRecorder, exportBaseName } from "../lib/terminalText";
import { useLogPreferences } from "./terminalLogPreferences";
import { paneStyle } from "../lib/terminalAppearance";
import { saveTextFile } from "../platform/saveText";
import { usePrefs, useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { broadcastTargets, useWorkspace } from "../stores/workspace";
import { splitActivePane } from "../stores/tabDrag";
import { Button, ContextMenu, copyText, DialogsShown, IconButton, Modal, type MenuItem } from "../components/ui";
import { useXterm, type Xterm } from "./terminal/useXterm";
import { usePaneSession, type PasteReview } from "./terminal/usePaneSession";
import { useFocusWhenActive, useLogMarkers, useRepaintWhenShown } from "./terminal/usePaneEffects";
import { PaneFigures } from "./terminal/PaneFigures";
import { useWidth } from "../lib/layout";
import { letGo, take } from "./terminal/paneKeeper";

interface Props {
  tabId: string;
  leaf: PaneLeaf;
  visible: boolean;
  active: boolean;
}

/**
 * One terminal pane. It reads only its own slice of the stores, so a divider
 * drag or another pane's output re-renders no other pane; output itself goes
 * straight into the terminal and re-renders nothing.
 */
function TerminalView({ tabId, leaf, visible, active }: Props) {
  const t = useT();
  const style = usePrefs(useShallow(paneStyle));
  const highlighting = useLogPreferences((s) => s.highlighting);
  const inBroadcast = useWorkspace((s) => s.broadcastEnabled && broadcastTargets(s).some((l) => l.paneId === leaf.paneId));
  const hostRef = useRef<HTMLDivElement>(null);
  const visibleActive = useRef(visible && active);
  visibleActive.current = visible && active;
  const [pasteReview, setPasteReview] = useState<PasteReview | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [menu, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  // Where focus was when the menu opened: the menu button, or the terminal itself.
  const menuOpener = useRef<Element | null>(null);
  const setMenu = (at: { x: number; y: number }) => {
    menuOpener.current = document.activeElement;
    setMenuAt(at);
  };

  const xterm = useXterm(hostRef, leaf.paneId);
  const recorder = useRecorder(xterm, leaf.title, leaf.paneId);
  const { conn, view, pasteHere } = usePaneSession({ tabId, leaf, xterm, recorder: recorder.ref, visibleActive, reviewPaste: setPasteReview });
  useRepaintWhenShown(xterm, visible);
  useFocusWhenActive(xterm, visible, active);
  useLogMarkers(xterm, visible, highlighting);
  useDesktopDropPaste(tabId, leaf.paneId, xterm, pasteHere);

  return (
    <div
      {...{ [DROP_TARGET]: `pane:${leaf.paneId}` }}
      className={`flex h-full min-h-0 flex-col overflow-hidden rounded-lg border ${active ? "border-line-strong" : "border-line-subtle"}`}
      onMouseDown={() => useWorkspace.getState().setActivePane(tabId, leaf.paneId)}
    >
      <PaneHeader
        leaf={leaf}
        view={view}
        conn={conn}
        recording={recorder.recording}
        inBroadcast={inBroadcast}
        visible={visible}
        onFind={() => setSearchOpen((o) => !o)}
        onMenu={(x, y) => setMenu({ x, y })}
      />
      <RouteStrip leaf={leaf} view={view} />
      {searchOpen && <SearchBar xterm={xterm} onClose={() => setSearchOpen(false)} />}
      <div
        className="relative min-h-0 flex-1"
        style={style}
        onContextMenu={(e) => {
          e.preventDefault();
          if (!rightClickPaste(xterm, setPasteReview, () => conn?.view.sessionId ?? null)) setMenu({ x: e.clientX, y: e.clientY });
        }}
      >
        {/* Contained: xterm redraws its rows every frame of a flood, and without
            this each redraw laid out the whole window around the pane. */}
        <div ref={hostRef} className="h-full w-full" style={{ contain: "size layout style" }} />
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          items={paneMenu({ t, tabId, leaf, xterm, recorder, onFind: () => setSearchOpen(true), review: setPasteReview, sessionId: () => conn?.view.sessionId ?? null })}
          onClose={() => {
            setMenuAt(null);
            returnFocus(xterm, menuOpener.current);
          }}
        />
      )}
      <DialogsShown.Provider value={visible}>
      {view.challenge && <HostKeyDialog view={view} onTrust={() => void conn?.trustAndConnect()} onClose={() => conn?.dismissChallenge()} />}
      {pasteReview && (
        <PasteReviewDialog
          review={pasteReview}
          paneTitle={leaf.title}
          inBroadcast={inBroadcast}
          onClose={() => setPasteReview(null)}
          onAccept={(r) => {
            setPasteReview(null);
            // Only into the same pane and the same session it was reviewed for.
            if (conn && r.sessionId && conn.view.sessionId === r.sessionId) pasteHere(r.text);
          }}
        />
      )}
      </DialogsShown.Provider>
    </div>
  );
}

export default memo(TerminalView);

/** Files dropped from the desktop on the pane are pasted as quoted paths, as desktop terminals do. */
function useDesktopDropPaste(tabId: string, paneId: string, xterm: React.RefObject<Xterm | null>, pasteHere: (text: string) => void) {
  const paste = useRef(pasteHere);
  paste.current = pasteHere;
  useEffect(
    () =>
      onDropAt(`pane:${paneId}`, (d) => {
        if (d.paths.length === 0) return;
        useWorkspace.getState().setActivePane(tabId, paneId);
        paste.current(pastedPaths(d.paths));
        xterm.current?.term.focus();
      }),
    [tabId, paneId, xterm],
  );
}

type Recorder = ReturnType<typeof useRecorder>;

function useRecorder(xterm: React.RefObject<Xterm | null>, title: string, paneId: string) {
  const ref = useRef<CastRecorder | null>(null);
  const [recording, setRecording] = useState(false);
  // A recording goes on when its pane is docked into another tab.
  useLayoutEffect(() => {
    const key = `cast:${paneId}`;
    const going = take<CastRecorder>(key);
    if (going) {
      ref.current = going;
      setRecording(true);
    }
    return () => {
      if (ref.current) letGo(key, paneId, ref.current, () => {});
    };
  }, [paneId]);
  const toggle = () => {
    if (ref.current) {
      const term = xterm.current?.term;
      const doc = ref.current.finish({ cols: term?.cols, rows: term?.rows, title });
      ref.current = null;
      setRecording(false);
      void saveTextFile(`${exportBaseName(title, new Date())}.cast`, doc).catch((e) => saveFailed(xterm, e));
    } else {
      ref.current = new CastRecorder();
      setRecording(true);
    }
  };
  return { ref, recording, toggle };
}

function saveFailed(xterm: React.RefObject<Xterm | null>, err: unknown) {
  xterm.current?.term.write(`\r\n\x1b[31m${String(err).replace(/\r?\n/g, "\r\n")}\x1b[0m\r\n`);
}

async function pasteFromClipboard(xterm: React.RefObject<Xterm | null>, review: (r: PasteReview) => void, sessionId: string | null) {
  try {
    const text = await navigator.clipboard.readText();
    if (!text) return;
    if (/[\r\n]/.test(text) && usePrefs.getState().prefs.confirmMultilinePaste) review({ text, sessionId });
    else xterm.current?.term.paste(text);
  } catch {
    // Clipboard unavailable.
  }
}

/** "Right-click to paste": the right button copies the selection or pastes; false when it is off. */
function rightClickPaste(xterm: React.RefObject<Xterm | null>, review: (r: PasteReview) => void, sessionId: () => string | null): boolean {
  const term = xterm.current?.term;
  if (!usePrefs.getState().prefs.rightClickPaste || !term) return false;
  if (term.hasSelection()) {
    void copyText(term.getSelection());
    term.clearSelection();
  } else void pasteFromClipboard(xterm, review, sessionId());
  return true;
}

/**
 * After a menu action the pressed item is gone and focus falls to the page's
 * body (or stays on the menu button), where typed lines reach no shell: give
 * it back to the pane, unless the action moved it on (the find bar, a dialog).
 */
function returnFocus(xterm: React.RefObject<Xterm | null>, opener: Element | null) {
  setTimeout(() => {
    const at = document.activeElement;
    if (at === null || at === document.body || !at.isConnected || at === opener) xterm.current?.term.focus();
  }, 0);
}

function paneMenu(p: {
  t: ReturnType<typeof useT>;
  tabId: string;
  leaf: PaneLeaf;
  xterm: React.RefObject<Xterm | null>;
  recorder: Recorder;
  onFind: () => void;
  review: (r: PasteReview) => void;
  sessionId: () => string | null;
}): MenuItem[] {
  const { t, tabId, leaf, xterm, recorder } = p;
  const term = () => xterm.current?.term;
  const ws = () => useWorkspace.getState();
  const exportBuffer = () => {
    const buf = term()?.buffer.active;
    if (!buf) return;
    const lines: string[] = [];
    for (let y = 0; y < buf.length; y++) lines.push(buf.getLine(y)?.translateToString(true) ?? "");
    void saveTextFile(exportBaseName(leaf.title, new Date()), bufferExportText(lines)).catch((e) => saveFailed(xterm, e));
  };
  return [
    { label: t.terminal.copy, icon: <Copy size={14} />, onSelect: () => term()?.hasSelection() && void copyText(term()!.getSelection()) },
    { label: t.terminal.paste, icon: <ClipboardPaste size={14} />, onSelect: () => void pasteFromClipboard(xterm, p.review, p.sessionId()) },
    { label: t.terminal.selectAll, icon: <TextSelect size={14} />, onSelect: () => term()?.selectAll() },
    { label: t.terminal.clear, icon: <Eraser size={14} />, onSelect: () => term()?.clear() },
    { label: t.terminal.find, icon: <Search size={14} />, onSelect: p.onFind },
    { separator: true, label: "" },
    { label: t.terminal.splitRight, icon: <SplitSquareHorizontal size={14} />, onSelect: () => { ws().setActivePane(tabId, leaf.paneId); splitActivePane("horizontal"); } },
    { label: t.terminal.splitDown, icon: <SplitSquareVertical size={14} />, onSelect: () => { ws().setActivePane(tabId, leaf.paneId); splitActivePane("vertical"); } },
    { label: t.terminal.movePaneEarlier, icon: <ArrowUpLeft size={14} />, onSelect: () => ws().updateTree(tabId, (tree) => movePane(tree, leaf.paneId, -1)) },
    { label: t.terminal.movePaneLater, icon: <ArrowDownRight size={14} />, onSelect: () => ws().updateTree(tabId, (tree) => movePane(tree, leaf.paneId, 1)) },
    { separator: true, label: "" },
    { label: t.terminal.logs, icon: <ScrollText size={14} />, onSelect: () => { ws().setActivePane(tabId, leaf.paneId); useUi.getState().setPanel("logs"); } },
    { label: t.terminal.exportBuffer, icon: <FileDown size={14} />, onSelect: exportBuffer },
    { label: recorder.recording ? t.terminal.stopRecord : t.terminal.record, icon: <CircleDot size={14} />, onSelect: recorder.toggle },
    { separator: true, label: "" },
    { label: t.terminal.closePane, icon: <X size={14} />, danger: true, onSelect: () => ws().closePane(tabId, leaf.paneId) },
  ];
}

/** A pane header narrower than this leaves out the server figures, so the title and the controls keep their room. */
const FIGURES_MIN_WIDTH = 400;

const STATE_DOT = { connecting: "bg-amber-400", connected: "bg-emerald-400", closed: "bg-zinc-500", error: "bg-rose-500" } as const;

/**
 * Title and status give way to the controls: a long host name is cut with an
 * ellipsis (whole on hover) and Reconnect, Find and the menu stay reachable.
 */
function PaneHeader(p: {
  leaf: PaneLeaf;
  view: PaneView;
  conn: PaneConnection | null;
  recording: boolean;
  inBroadcast: boolean;
  visible: boolean;
  onFind: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const { leaf, view, conn } = p;
  const t = useT();
  const headerRef = useRef<HTMLDivElement>(null);
  const roomForFigures = useWidth(headerRef) >= FIGURES_MIN_WIDTH;
  const lastRoute = view.route[view.route.length - 1];
  const status =
    view.state === "connecting" && lastRoute
      ? `${t.route.hop} ${lastRoute.hop} ${t.route.of} ${lastRoute.total} · ${t.route.stages[lastRoute.stage]}`
      : view.state === "connected"
        ? leaf.subtitle || view.message || t.terminal.connected
        : view.message ?? (view.state === "connecting" ? t.terminal.connecting : "");
  return (
    <div ref={headerRef} className="flex h-8 shrink-0 items-center gap-2 border-b border-line-subtle bg-pane px-2.5">
      {/* Green once the pane takes keys: "connected" comes before the session's id does. */}
      <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${STATE_DOT[view.state === "connected" && !view.sessionId ? "connecting" : view.state]}`} />
      <span className="min-w-0 max-w-[45%] truncate text-[12px] font-medium text-fg" title={leaf.title}>{leaf.title}</span>
      <span className="min-w-0 flex-1 truncate text-[11.5px] text-fg-3" title={status}>{status}</span>
      {leaf.protocol === "ssh" && roomForFigures && <PaneFigures sessionId={view.sessionId} shown={p.visible && view.state === "connected"} />}
      {p.recording && <span className="shrink-0 rounded bg-rose-soft px-1.5 text-[10px] font-semibold text-rose-fg">{t.terminal.recording}</span>}
      {p.inBroadcast && <span className="shrink-0 rounded bg-amber-soft px-1.5 text-[10px] font-semibold tracking-wider text-amber-fg">{t.terminal.sync}</span>}
      {view.reconnect && (
        <span className="flex shrink-0 items-center gap-1.5 text-[11.5px] text-amber-fg">
          {t.terminal.reconnectingIn(view.reconnect.remaining)}
          <button type="button" className="underline" onClick={() => conn?.reconnectNow()}>{t.terminal.reconnectNow}</button>
          <IconButton label={t.terminal.cancelReconnect} className="!h-5 !w-5" onClick={() => conn?.cancelReconnect()}>
            <X size={12} />
          </IconButton>
        </span>
      )}
      {(view.state === "closed" || view.state === "error") && !view.reconnect && (
        <Button className="!px-2 !py-0.5 text-[11.5px]" onClick={() => conn?.connect()}>
          <RotateCw size={12} />
          {t.terminal.reconnect}
        </Button>
      )}
      <IconButton label={t.terminal.find} className="!h-6 !w-6 shrink-0" onClick={p.onFind}>
        <Search size={13} />
      </IconButton>
      <IconButton label={t.terminal.paneMenu} className="!h-6 !w-6 shrink-0" onClick={(e) => { const r = e.currentTarget.getBoundingClientRect(); p.onMenu(r.right - 210, r.bottom + 2); }}>
        <Ellipsis size={14} />
      </IconButton>
    </div>
  );
}

function RouteStrip({ leaf, view }: { leaf: PaneLeaf; view: PaneView }) {
  const t = useT();
  // Every stage while it connects (progress by stage is what the user waits on) and when it
  // failed, a host-key challenge too: where it stopped is the point. Once connected, one line
  // says that it made it, with the stages a click away.
  const [chosen, setChosen] = useState<boolean | null>(null);
  const open = chosen ?? (view.state === "connecting" || view.state === "error");
  const setOpen = (f: (o: boolean) => boolean) => setChosen(f(open));
  const hops = view.route[view.route.length - 1]?.total ?? 0;
  const show = leaf.protocol === "ssh" && view.route.length > 0 && (hops > 1 || view.state === "error");
  if (!show) return null;
  const last = view.route[view.route.length - 1];
  const connected = view.state === "connected";
  const summary = connected
    ? t.route.connected(hops)
    : `${t.route.hop} ${last.hop} ${t.route.of} ${last.total} · ${last.host}:${last.port} · ${t.route.stages[last.stage]}`;
  return (
    <div data-testid="route-strip" data-connected={connected || undefined}
      className={`shrink-0 border-b border-line-subtle bg-pane px-2.5 py-1 transition-opacity duration-700 ${connected && !open ? "opacity-50 hover:opacity-100" : ""}`}>
      <button type="button" aria-expanded={open} title={open ? t.route.hideDetail : t.route.showDetail} onClick={() => setOpen((o) => !o)}
        className={`flex w-full min-w-0 items-center gap-1 text-left font-mono text-[10.5px] ${view.state === "error" ? "text-rose-fg" : "text-fg-2"}`}>
        {open ? <ChevronDown size={11} className="shrink-0" /> : <ChevronRight size={11} className="shrink-0" />}
        <span className="truncate" data-testid="route-summary">{summary}</span>
      </button>
      {open && (
        <div className="mt-1 flex flex-wrap gap-1" data-testid="route-detail">
          {view.route.map((s, i) => {
            const text = `${s.hop}/${s.total} ${s.host}:${s.port} · ${t.route.stages[s.stage]}`;
            return (
              <span key={i} title={text} className="max-w-full truncate rounded border border-line px-1.5 py-px font-mono text-[10.5px] text-fg-2">
                {text}
              </span>
            );
          })}
        </div>
      )}
    </div>
  );
}

function SearchBar({ xterm, onClose }: { xterm: React.RefObject<Xterm | null>; onClose: () => void }) {
  const t = useT();
  const [query, setQuery] = useState("");
  const search = () => xterm.current?.search;
  return (
    <div className="flex shrink-0 items-center gap-1 border-b border-line-subtle bg-pane px-2 py-1">
      <input
        autoFocus
        className="field !py-1 text-[12px]"
        placeholder={t.terminal.find}
        value={query}
        onChange={(e) => { setQuery(e.target.value); search()?.findNext(e.target.value, { incremental: true }); }}
        onKeyDown={(e) => {
          if (e.key === "Enter") (e.shiftKey ? search()?.findPrevious(query) : search()?.findNext(query));
          if (e.key === "Escape") { onClose(); xterm.current?.term.focus(); }
        }}
      />
      <IconButton label={t.terminal.findPrev} onClick={() => search()?.findPrevious(query)}><ChevronUp size={14} /></IconButton>
      <IconButton label={t.terminal.findNext} onClick={() => search()?.findNext(query)}><ChevronDown size={14} /></IconButton>
      <IconButton label={t.terminal.close} onClick={onClose}><X size={14} /></IconButton>
    </div>
  );
}

function PasteReviewDialog(p: { review: PasteReview; paneTitle: string; inBroadcast: boolean; onClose: () => void; onAccept: (r: PasteReview) => void }) {
  const t = useT();
  return (
    <Modal
      title={t.terminal.pasteTitle}
      icon={<ClipboardPaste size={16} className="text-accent" />}
      onClose={p.onClose}
      width={560}
      footer={
        <>
          <Button variant="ghost" onClick={p.onClose}>{t.terminal.cancel}</Button>
          <Button variant="primary" data-autofocus onClick={() => p.onAccept(p.review)}>
            {p.inBroadcast ? t.terminal.pasteOnly(p.paneTitle) : t.terminal.pasteHere}
          </Button>
        </>
      }
    >
      <p className="mb-2 text-[12px] text-fg-2">{t.terminal.pasteIntro(p.review.text.split(/\r\n|\r|\n/).length)}</p>
      <pre className="selectable max-h-[300px] overflow-auto rounded-lg border border-line bg-pane p-3 font-mono text-[12px] text-fg">{p.review.text}</pre>
    </Modal>
  );
}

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
