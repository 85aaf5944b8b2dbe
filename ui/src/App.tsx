import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "./api/commands";
import { inShell } from "./platform/bridge";
import { checkStartup, type GateState } from "./lib/startupGate";
import { RecoveryScreen } from "./components/RecoveryScreen";
import { Frame } from "./app/Frame";
import { useThemeAndLocale, useWindowReveal } from "./components/hooks";
import { useT } from "./stores/prefs";

export function App() {
  useThemeAndLocale();
  useWindowReveal();
  const t = useT();
  const [gate, setGate] = useState<GateState>(() => (inShell() ? { phase: "loading" } : { phase: "ready" }));
  const gateRef = useRef(gate);
  gateRef.current = gate;

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    void checkStartup(api.getStartupStatus).then((g) => live && setGate(g));
    return () => {
      live = false;
    };
  }, []);

  const retry = useCallback(() => {
    const cur = gateRef.current;
    if (cur.phase !== "recovery" || cur.retrying) return;
    setGate({ ...cur, retrying: true });
    void checkStartup(api.retryStartup).then((next) => {
      // Drop the answer if the gate was left meanwhile.
      if (gateRef.current.phase !== "recovery") return;
      setGate(next);
    });
  }, []);

  if (gate.phase === "loading") {
    return (
      <div className="flex h-full items-center justify-center text-fg-3">
        <div className="flex items-center gap-3">
          <span className="h-2 w-2 animate-pulse rounded-full bg-accent" />
          {t.startup.checking}
        </div>
      </div>
    );
  }
  if (gate.phase === "recovery") return <RecoveryScreen gate={gate} onRetry={retry} />;
  return <Frame />;
}
