import { useMemo, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { CornerDownLeft, Eraser, OctagonX, Radio, X } from "lucide-react";
import * as api from "../api/commands";
import { pushHistory } from "../lib/broadcast";
import { leaves } from "../lib/paneTree";
import { errorText } from "../lib/errors";
import { useT } from "../stores/prefs";
import { broadcastTargets, useWorkspace, type BroadcastScope } from "../stores/workspace";
import { Button, IconButton, Segmented } from "./ui";

const encoder = new TextEncoder();

export function BroadcastBar() {
  const t = useT();
  const ws = useWorkspace(
    useShallow((s) => ({
      tabs: s.tabs,
      activeTabId: s.activeTabId,
      panes: s.panes,
      broadcastEnabled: s.broadcastEnabled,
      broadcastScope: s.broadcastScope,
      broadcastSelectedPaneIds: s.broadcastSelectedPaneIds,
      setBroadcastScope: s.setBroadcastScope,
      setBroadcastSelection: s.setBroadcastSelection,
      setComposeBarOpen: s.setComposeBarOpen,
    })),
  );
  const [text, setText] = useState("");
  const [history, setHistory] = useState<string[]>([]);
  const [cursor, setCursor] = useState(-1);
  const [result, setResult] = useState<string | null>(null);
  const [picker, setPicker] = useState(false);

  const targets = useMemo(() => broadcastTargets(ws), [ws]);
  const sessionIds = useMemo(() => {
    const ids: string[] = [];
    for (const l of targets) {
      const sid = ws.panes[l.paneId]?.sessionId;
      if (sid && !ids.includes(sid)) ids.push(sid);
    }
    return ids;
  }, [targets, ws.panes]);
  const allPanes = ws.tabs.flatMap((tab) => leaves(tab.splitTree).map((l) => ({ tab, leaf: l })));

  const send = async (bytes: number[]) => {
    // Read at send time: input is shared only while synchronized input is on.
    if (!useWorkspace.getState().broadcastEnabled || sessionIds.length === 0) return;
    try {
      const n = await api.broadcastWriteSessions(sessionIds, bytes);
      setResult(n < sessionIds.length ? t.broadcast.partial(n, sessionIds.length) : null);
    } catch (e) {
      setResult(t.broadcast.failed(errorText(e)));
    }
  };

  const submit = () => {
    const command = text;
    setText("");
    setCursor(-1);
    // Kept whether or not the send goes through, so a failed one can be taken up again.
    setHistory((h) => pushHistory(h, command));
    void send([...encoder.encode(command + "\r")]);
  };

  return (
    <div className="shrink-0 border-t border-line-subtle bg-titlebar px-3 py-2">
      <div className="flex items-center gap-2">
        <Radio size={14} className={ws.broadcastEnabled ? "text-amber-fg" : "text-fg-3"} />
        <Segmented<BroadcastScope>
          value={ws.broadcastScope}
          onChange={(s) => {
            ws.setBroadcastScope(s);
            setPicker(s === "custom");
          }}
          options={[
            { value: "all-tabs", label: t.broadcast.allTerminals },
            { value: "current-tab", label: t.broadcast.currentSplit },
            { value: "custom", label: t.broadcast.selectSessions },
          ]}
        />
        <span className="text-[11.5px] text-fg-3">{t.broadcast.targets(targets.length)}</span>
        {sessionIds.length === 0 && <span className="text-[11.5px] text-amber-fg">{t.broadcast.waiting}</span>}
        <div className="relative flex flex-1 items-center">
          <input
            className="field !py-1.5 pr-8 font-mono text-[12px]"
            value={text}
            placeholder={t.broadcast.placeholder}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") submit();
              else if (e.key === "ArrowUp" && history.length) {
                const c = Math.min(cursor + 1, history.length - 1);
                setCursor(c);
                setText(history[c]);
              } else if (e.key === "ArrowDown") {
                const c = cursor - 1;
                setCursor(Math.max(c, -1));
                setText(c >= 0 ? history[c] : "");
              } else return;
              e.preventDefault();
            }}
          />
          <CornerDownLeft size={13} className="absolute right-2.5 text-fg-3" />
        </div>
        <Button className="!px-2 !py-1" onClick={() => void send([3])} title={t.broadcast.ctrlC}>
          <OctagonX size={13} />
          {t.broadcast.ctrlC}
        </Button>
        <Button className="!px-2 !py-1" onClick={() => void send([...encoder.encode("clear\r")])}>
          <Eraser size={13} />
          {t.broadcast.clear}
        </Button>
        <IconButton label={t.broadcast.close} onClick={() => ws.setComposeBarOpen(false)}>
          <X size={14} />
        </IconButton>
      </div>
      {ws.broadcastScope === "custom" && picker && (
        <div className="mt-2 flex flex-wrap items-center gap-1.5">
          <Button variant="ghost" className="!px-2 !py-0.5 text-[11.5px]" onClick={() => ws.setBroadcastSelection(allPanes.map((p) => p.leaf.paneId))}>{t.broadcast.selectAll}</Button>
          <Button variant="ghost" className="!px-2 !py-0.5 text-[11.5px]" onClick={() => ws.setBroadcastSelection(allPanes.filter((p) => p.leaf.protocol === "ssh").map((p) => p.leaf.paneId))}>{t.broadcast.sshOnly}</Button>
          <Button variant="ghost" className="!px-2 !py-0.5 text-[11.5px]" onClick={() => ws.setBroadcastSelection([])}>{t.broadcast.none}</Button>
          {allPanes.map(({ tab, leaf }) => {
            const on = ws.broadcastSelectedPaneIds.includes(leaf.paneId);
            return (
              <button
                key={leaf.paneId}
                type="button"
                onClick={() => ws.setBroadcastSelection(on ? ws.broadcastSelectedPaneIds.filter((x) => x !== leaf.paneId) : [...ws.broadcastSelectedPaneIds, leaf.paneId])}
                className={`rounded-md border px-2 py-0.5 text-[11.5px] ${on ? "border-amber-line bg-amber-soft text-amber-fg" : "border-line text-fg-2"}`}
              >
                {tab.title} · {leaf.title}
              </button>
            );
          })}
        </div>
      )}
      {result && <div className="selectable mt-1.5 text-[11.5px] text-amber-fg">{result}</div>}
    </div>
  );
}
