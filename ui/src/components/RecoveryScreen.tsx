import { useRef, useState } from "react";
import { Copy, RefreshCw, ShieldAlert, TerminalSquare } from "lucide-react";
import type { GateState } from "../lib/startupGate";
import { usePrefs, useT } from "../stores/prefs";
import { Button, copyText } from "./ui";
import { LanguageSwitch } from "./LanguageSwitch";

export function RecoveryScreen({ gate, onRetry }: { gate: Extract<GateState, { phase: "recovery" }>; onRetry: () => void }) {
  const t = useT();
  usePrefs((s) => s.locale);
  const [copyNote, setCopyNote] = useState<string | null>(null);
  const fieldRef = useRef<HTMLInputElement>(null);

  const copyPath = async () => {
    if (!gate.dataDirectory) return;
    if (await copyText(gate.dataDirectory)) {
      setCopyNote(t.startup.pathCopied);
    } else {
      fieldRef.current?.select();
      setCopyNote(t.startup.pathSelected);
    }
  };

  return (
    <div className="flex h-full flex-col bg-app">
      <header className="flex items-center gap-2.5 border-b border-line-subtle px-5 py-3">
        <TerminalSquare size={18} className="text-accent" />
        <span className="font-semibold">{t.appName}</span>
        <div className="flex-1" />
        <LanguageSwitch />
      </header>
      <main className="flex flex-1 items-center justify-center p-8">
        <div className="w-[560px] rounded-2xl border border-amber-line bg-modal p-7" style={{ boxShadow: "var(--qorv-shadow)" }}>
          <div className="mb-4 flex items-center gap-3">
            <div className="flex h-10 w-10 items-center justify-center rounded-full bg-amber-soft text-amber-fg">
              <ShieldAlert size={20} />
            </div>
            <h1 className="text-[18px] font-semibold">{t.startup.title}</h1>
          </div>
          <p className="mb-5 leading-relaxed text-fg-2">{t.startup.reasons[gate.reason]}</p>
          {gate.dataDirectory && (
            <div className="mb-5">
              <div className="mb-1 text-[12px] font-medium text-fg-3">{t.startup.dataDirectory}</div>
              <div className="flex gap-2">
                <input ref={fieldRef} readOnly value={gate.dataDirectory} className="field font-mono text-[12px]" />
                <Button onClick={copyPath}>
                  <Copy size={14} />
                  {t.startup.copyPath}
                </Button>
              </div>
              {copyNote && <div className="mt-1.5 text-[12px] text-emerald-fg">{copyNote}</div>}
            </div>
          )}
          <p className="mb-6 text-[12px] leading-relaxed text-fg-3">
            {gate.reason === "vaultKey" ? t.startup.adviceVaultKey : t.startup.adviceOther}
          </p>
          <Button variant="primary" onClick={onRetry} disabled={gate.retrying} data-autofocus>
            <RefreshCw size={14} className={gate.retrying ? "animate-spin" : ""} />
            {gate.retrying ? t.startup.checkingShort : t.startup.checkAgain}
          </Button>
        </div>
      </main>
    </div>
  );
}
