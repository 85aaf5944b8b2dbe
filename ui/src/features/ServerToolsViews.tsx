import { Copy, Play, Pause, RotateCw } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import * as api from "../api/commands";
import type { TmuxSessionInfo } from "../api/records";
import { Button, copyText, Notice } from "../components/ui";
import { formatSize as formatBytes } from "../lib/files";
import type { MetricsSnapshot } from "../lib/metricsSampler";
import type { PaneLeaf } from "../lib/paneTree";
import {
  addSample,
  chartPoints,
  EMPTY_HISTORY,
  sharedSampler,
  TMUX_EXAMPLE_COMMAND,
  tmuxDisplayName,
  tmuxFailure,
  type MetricsHistory,
} from "../lib/serverTools";
import { errorText } from "../lib/errors";
import { useT } from "../stores/prefs";
import { useWorkspace } from "../stores/workspace";

const CHART_W = 160;
const CHART_H = 30;

function Chart({ values, label }: { values: number[]; label: string }) {
  return (
    <svg width={CHART_W} height={CHART_H} viewBox={`0 0 ${CHART_W} ${CHART_H}`} role="img" aria-label={label} data-points={values.length}>
      <polyline points={chartPoints(values, CHART_W, CHART_H)} fill="none" stroke="currentColor" strokeWidth={1.5} className="text-sky-fg" />
    </svg>
  );
}

function Card(p: { id: string; title: string; percent: number | null; waiting?: string; detail?: string; history: number[] }) {
  return (
    <div data-testid={`metric-${p.id}`} className="flex flex-col gap-1 rounded-md border border-line-subtle px-3 py-2">
      <div className="flex items-baseline justify-between gap-2">
        <span className="font-semibold text-fg">{p.title}</span>
        <span data-testid={`metric-${p.id}-value`} className="text-fg tabular-nums">
          {p.percent === null ? p.waiting : `${p.percent}%`}
        </span>
      </div>
      {p.detail && <span className="text-[11.5px] text-fg-3">{p.detail}</span>}
      <Chart values={p.history} label={p.title} />
    </div>
  );
}

// Figures of one session: subscribed to the shared sampler while sampling;
// pausing keeps the last snapshot and charts on screen.
export function MetricsView({ sessionId }: { sessionId: string }) {
  const t = useT();
  const [sampling, setSampling] = useState(false);
  const [snapshot, setSnapshot] = useState<MetricsSnapshot | null>(null);
  const [history, setHistory] = useState<MetricsHistory>(EMPTY_HISTORY);

  useEffect(() => {
    if (!sampling) return;
    return sharedSampler().subscribe(sessionId, (s) => {
      setSnapshot(s);
      if (s.state === "ready") setHistory((h) => addSample(h, s.figures));
    });
  }, [sampling, sessionId]);

  const t2 = t.sessionTools;
  let body: ReactNode;
  if (!snapshot) body = <p className="text-fg-3">{t2.idle}</p>;
  else if (snapshot.state === "loading") body = <p className="text-fg-3">{t2.loading}</p>;
  else if (snapshot.state === "unsupported" || snapshot.state === "error")
    body = (
      <div className="flex flex-col items-start gap-2">
        <Notice text={snapshot.state === "unsupported" ? t2.unsupported : snapshot.message} />
        <Button data-testid="metrics-retry" onClick={() => sharedSampler().retry(sessionId)}>
          <RotateCw size={12} />
          {t2.retry}
        </Button>
      </div>
    );
  else {
    const f = snapshot.figures;
    body = (
      <div className="grid grid-cols-3 gap-2">
        <Card id="cpu" title={t2.cpu} percent={f.cpuPercent} waiting={t2.waitingNext} history={history.cpu} />
        <Card id="memory" title={t2.memory} percent={f.memoryPercent} detail={t2.usedOf(formatBytes(f.memoryUsedBytes), formatBytes(f.memoryTotalBytes))} history={history.memory} />
        <Card id="disk" title={t2.disk} percent={f.diskPercent} detail={t2.usedOf(formatBytes(f.diskUsedBytes), formatBytes(f.diskTotalBytes))} history={history.disk} />
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3 text-[12.5px]">
      <div className="flex items-center gap-2">
        {sampling ? (
          <Button data-testid="metrics-pause" onClick={() => setSampling(false)}>
            <Pause size={12} />
            {t2.pause}
          </Button>
        ) : (
          <Button data-testid="metrics-start" variant="primary" onClick={() => setSampling(true)}>
            <Play size={12} />
            {t2.start}
          </Button>
        )}
        {!sampling && snapshot && <span className="text-fg-3">{t2.paused}</span>}
      </div>
      {body}
    </div>
  );
}

type TmuxState =
  | { kind: "loading" }
  | { kind: "list"; sessions: TmuxSessionInfo[] }
  | { kind: "failed"; error: string };

// tmux sessions of the chosen SSH session; each opens as its own tab
// attached through that session.
export function TmuxView({ sessionId, source }: { sessionId: string; source: PaneLeaf | null }) {
  const t = useT();
  const t2 = t.tmuxSessions;
  const [state, setState] = useState<TmuxState>({ kind: "loading" });
  const [notice, setNotice] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const request = useRef(0);

  // Only the latest listing shows; an earlier one that answers late is dropped.
  const refresh = async () => {
    const mine = ++request.current;
    setState({ kind: "loading" });
    setNotice(null);
    try {
      const sessions = await api.listTmuxSessions(sessionId);
      if (mine === request.current) setState({ kind: "list", sessions });
    } catch (e) {
      if (mine === request.current) setState({ kind: "failed", error: errorText(e) });
    }
  };

  useEffect(() => {
    void refresh();
    return () => {
      request.current += 1;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  const open = (s: TmuxSessionInfo) => {
    const live = Object.values(useWorkspace.getState().panes).some((p) => p?.sessionId === sessionId);
    if (!live || !source) {
      setNotice(t2.sourceEnded);
      return;
    }
    useWorkspace.getState().openTmux(source, sessionId, s.id, s.name);
  };

  let body: ReactNode;
  if (state.kind === "loading") body = <p className="text-fg-3">{t2.tmuxLoading}</p>;
  else if (state.kind === "failed") {
    const f = tmuxFailure(state.error);
    body = (
      <div data-testid="tmux-error" className="selectable flex flex-col gap-1 rounded-md border border-line px-3 py-2 text-fg-2">
        {f.kind === "unavailable" ? (
          <span>{t2.tmuxUnavailable}</span>
        ) : (
          <>
            <span>{t2.tmuxFailed}</span>
            <span className="break-all text-fg-3">{f.detail}</span>
          </>
        )}
      </div>
    );
  } else if (state.sessions.length === 0)
    body = (
      <div data-testid="tmux-empty" className="flex flex-col gap-2">
        <p className="text-fg-3">{t2.tmuxEmpty}</p>
        <div className="flex items-center gap-2">
          <code className="selectable rounded-md border border-line-subtle bg-pane px-2 py-1 text-fg">{TMUX_EXAMPLE_COMMAND}</code>
          <Button
            data-testid="tmux-copy"
            onClick={() =>
              void copyText(TMUX_EXAMPLE_COMMAND).then((ok) => {
                setCopied(ok);
                if (ok) setTimeout(() => setCopied(false), 1500);
              })
            }
          >
            <Copy size={12} />
            {copied ? t2.copied : t2.copy}
          </Button>
        </div>
      </div>
    );
  else
    body = (
      <ul className="flex flex-col gap-1.5">
        {state.sessions.map((s) => (
          <li key={s.id} data-testid="tmux-session" className="flex items-center gap-3 rounded-md border border-line-subtle px-3 py-2">
            <span className="min-w-0 flex-1 truncate text-fg">{tmuxDisplayName(s.name, s.id)}</span>
            <Button data-testid="tmux-open" onClick={() => open(s)}>
              {t2.openInTab}
            </Button>
          </li>
        ))}
      </ul>
    );

  return (
    <div className="flex flex-col gap-3 text-[12.5px]">
      <div className="flex items-center gap-2">
        <Button data-testid="tmux-refresh" disabled={state.kind === "loading"} onClick={() => void refresh()}>
          <RotateCw size={12} />
          {t2.refresh}
        </Button>
      </div>
      <Notice text={notice} />
      {body}
    </div>
  );
}
