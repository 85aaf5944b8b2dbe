import { useEffect, useMemo, useState } from "react";
import { ArrowLeft, AlertTriangle, CircleX, Pause, Play, X } from "lucide-react";
import { classifyLogLine } from "../lib/terminalText";
import { useT } from "../stores/prefs";
import { useShownDialog, useUi } from "../stores/ui";
import { terminalRegistry } from "../stores/workspace";
import { IconButton, Segmented } from "../components/ui";
import { useLogPreferences } from "./terminalLogPreferences";

const ROWS = 600;
const SHOWN = 180;
const REFRESH_MS = 280;

type Severity = "all" | "errors" | "warnings";

export default function TerminalLogPanel({ paneId, paneTitle }: { paneId: string; paneTitle: string }) {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  // Over the pane like a dialog: the global shortcuts wait until it closes.
  useShownDialog("dialog");
  const highlighting = useLogPreferences((s) => s.highlighting);
  const setHighlighting = useLogPreferences((s) => s.setHighlighting);
  const [lines, setLines] = useState<{ text: string; row: number }[]>([]);
  const [paused, setPaused] = useState(false);
  const [severity, setSeverity] = useState<Severity>("all");
  const [query, setQuery] = useState("");

  useEffect(() => {
    if (paused) return;
    const read = () => setLines(terminalRegistry.get(paneId)?.logicalLines(ROWS) ?? []);
    read();
    const id = setInterval(() => !document.hidden && read(), REFRESH_MS);
    return () => clearInterval(id);
  }, [paneId, paused]);

  const shown = useMemo(() => {
    const q = query.toLowerCase();
    const out: { text: string; row: number; level: ReturnType<typeof classifyLogLine> }[] = [];
    for (let i = lines.length - 1; i >= 0 && out.length < SHOWN; i--) {
      const l = lines[i];
      if (!l.text.trim()) continue;
      const level = classifyLogLine(l.text);
      if (severity === "errors" && level !== "error") continue;
      if (severity === "warnings" && level !== "warning") continue;
      if (q && !l.text.toLowerCase().includes(q)) continue;
      out.push({ ...l, level });
    }
    return out;
  }, [lines, severity, query]);

  return (
    <div className="absolute inset-y-2 right-2 z-30 flex w-[440px] flex-col overflow-hidden rounded-xl border border-line bg-modal" style={{ boxShadow: "var(--qorv-shadow)" }}>
      <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2">
        <IconButton label={t.terminalLogs.close} onClick={() => setPanel(null)}>
          <ArrowLeft size={14} />
        </IconButton>
        <div className="min-w-0 flex-1">
          <div className="text-[13px] font-semibold">{t.terminalLogs.title}</div>
          <div className="truncate text-[11px] text-fg-3">{paneTitle}</div>
        </div>
        <IconButton label={paused ? t.terminalLogs.resume : t.terminalLogs.pause} onClick={() => setPaused((p) => !p)}>
          {paused ? <Play size={14} /> : <Pause size={14} />}
        </IconButton>
        <IconButton label={t.terminalLogs.close} onClick={() => setPanel(null)}>
          <X size={14} />
        </IconButton>
      </div>
      <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2">
        <Segmented<Severity>
          value={severity}
          onChange={setSeverity}
          options={[
            { value: "all", label: t.terminalLogs.all },
            { value: "errors", label: t.terminalLogs.errors },
            { value: "warnings", label: t.terminalLogs.warnings },
          ]}
        />
        <input className="field !py-1 text-[12px]" placeholder={t.terminalLogs.search} value={query} onChange={(e) => setQuery(e.target.value)} />
        <label className="flex shrink-0 items-center gap-1 text-[11px] text-fg-3" title={t.clientSettings.logMarkers}>
          <input type="checkbox" checked={highlighting} onChange={(e) => setHighlighting(e.target.checked)} />
          ●
        </label>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto py-1">
        {shown.length === 0 && <div className="px-3 py-6 text-center text-[12px] text-fg-3">{t.terminalLogs.empty}</div>}
        {shown.map((l) => (
          <button
            key={l.row}
            type="button"
            title={t.terminalLogs.show}
            onClick={() => terminalRegistry.get(paneId)?.scrollToRow(l.row)}
            className={`flex w-full items-start gap-2 px-3 py-1 text-left hover:bg-hover ${highlighting && l.level === "error" ? "bg-rose-soft" : highlighting && l.level === "warning" ? "bg-amber-soft" : ""}`}
          >
            <span className="mt-0.5 w-3.5 shrink-0">
              {highlighting && l.level === "error" && <CircleX size={12} className="text-rose-fg" />}
              {highlighting && l.level === "warning" && <AlertTriangle size={12} className="text-amber-fg" />}
            </span>
            <span className="selectable min-w-0 flex-1 whitespace-pre-wrap break-all font-mono text-[11.5px] text-fg-2">{l.text}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
