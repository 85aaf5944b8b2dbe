import { useEffect, useState } from "react";
import type { MetricsSnapshot } from "../../lib/metricsSampler";
import { sharedSampler } from "../../lib/serverTools";
import { usePrefs, useT } from "../../stores/prefs";

// CPU, memory and root-disk figures in a pane header, from the page's shared
// sampler: a pane only listens while its figures can be seen.
export function PaneFigures({ sessionId, shown }: { sessionId: string | null; shown: boolean }) {
  const t = useT();
  const enabled = usePrefs((s) => s.prefs.showServerMetrics);
  const [snapshot, setSnapshot] = useState<MetricsSnapshot | null>(null);
  const listening = enabled && shown && sessionId !== null;

  useEffect(() => {
    if (!listening || !sessionId) {
      setSnapshot(null);
      return;
    }
    return sharedSampler().subscribe(sessionId, setSnapshot);
  }, [listening, sessionId]);

  if (!listening || snapshot?.state !== "ready") return null;
  const f = snapshot.figures;
  const items = [
    [t.sessionTools.cpu, f.cpuPercent === null ? "–" : `${f.cpuPercent}%`],
    [t.sessionTools.memoryShort, `${f.memoryPercent}%`],
    [t.sessionTools.diskShort, `${f.diskPercent}%`],
  ];
  return (
    <span data-testid="pane-figures" className="flex shrink-0 items-center gap-2 text-[11px] tabular-nums text-fg-3">
      {items.map(([label, value]) => (
        <span key={label}>
          {label} <span className="text-fg-2">{value}</span>
        </span>
      ))}
    </span>
  );
}
