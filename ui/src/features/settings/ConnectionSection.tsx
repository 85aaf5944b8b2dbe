// Settings: the SSH timers, which live in the back end.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { SshPreferences } from "../../api/records";
import { Button, Notice } from "../../components/ui";
import { TIMER_CHOICES } from "../../lib/clientSettings";
import { errorText } from "../../lib/errors";
import { usePrefs, useT } from "../../stores/prefs";
import { Heading, NumberChoice, TextChoice, Toggle } from "./controls";

export interface SshTimers {
  prefs: SshPreferences | null;
  loading: boolean;
  loadFailed: string | null;
  busy: boolean;
  message: string | null;
  load(): void;
  save(field: keyof SshPreferences, seconds: number): void;
}

/** Fetched once, when first needed; one load or save at a time; each save sends the whole object. */
export function useSshTimers(): SshTimers {
  const t = useT();
  const [prefs, setPrefs] = useState<SshPreferences | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = useCallback(async (op: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await op();
    } finally {
      running.current = false;
      if (live.current) setBusy(false);
    }
  }, []);

  const load = useCallback(() => {
    void run(async () => {
      setLoading(true);
      setLoadFailed(null);
      try {
        const answer = await api.getSshPreferences();
        if (live.current) setPrefs(answer);
      } catch (e) {
        if (live.current) setLoadFailed(errorText(e));
      } finally {
        if (live.current) setLoading(false);
      }
    });
  }, [run]);

  const save = useCallback(
    (field: keyof SshPreferences, seconds: number) => {
      if (!prefs) return;
      void run(async () => {
        setMessage(null);
        try {
          const answer = await api.saveSshPreferences({ ...prefs, [field]: seconds });
          if (!live.current) return;
          setPrefs(answer);
          setMessage(t.clientSettings.sshSaved);
        } catch (e) {
          if (live.current) setMessage(`${t.clientSettings.saveSshFailed} ${errorText(e)}`);
        }
      });
    },
    [prefs, run, t],
  );

  return { prefs, loading, loadFailed, busy, message, load, save };
}

export function ConnectionSection({ timers }: { timers: SshTimers }) {
  const t = useT();
  const s = t.clientSettings;
  const prefs = usePrefs((x) => x.prefs);
  const setPrefs = usePrefs((x) => x.setPrefs);
  const { load } = timers;
  const first = useRef(timers.prefs === null && timers.loadFailed === null && !timers.busy);
  useEffect(() => {
    if (first.current) load();
    first.current = false;
  }, [load]);
  return (
    <section aria-label={s.sections.connection} className="flex flex-col gap-4">
      <Heading>{s.sections.connection}</Heading>
      <div className="flex flex-col">
        <Toggle id="auto-reconnect" label={s.autoReconnect} checked={prefs.sshAutoReconnect} onChange={(v) => setPrefs({ sshAutoReconnect: v })} />
        <Toggle id="server-metrics" label={s.serverMetrics} checked={prefs.showServerMetrics} onChange={(v) => setPrefs({ showServerMetrics: v })} />
      </div>
      <TextChoice
        id="default-view" label={s.defaultView} value={prefs.defaultView} onChange={(v) => setPrefs({ defaultView: v })}
        choices={(["split", "terminal", "files"] as const).map((v) => ({ value: v, label: s.viewNames[v] }))}
      />
      <div className="flex flex-col gap-2" data-testid="ssh-timers">
        <h4 className="text-[12px] font-medium text-fg-2">{s.sshTimers}</h4>
        {timers.loading && <p className="text-[12px] text-fg-3">{s.loadingSsh}</p>}
        {timers.loadFailed !== null && (
          <div role="alert" className="flex items-center gap-3 text-[12px] text-rose-fg">
            <span className="selectable">{s.loadSshFailed} {timers.loadFailed}</span>
            <Button data-testid="ssh-retry" disabled={timers.busy} onClick={timers.load}>{s.retry}</Button>
          </div>
        )}
        {timers.prefs && (
          <div className="grid grid-cols-2 gap-3">
            <NumberChoice
              id="connect-timeout" label={s.connectTimeout} value={timers.prefs.connectTimeoutSeconds} choices={TIMER_CHOICES} format={s.seconds}
              onChange={(v) => timers.save("connectTimeoutSeconds", v)}
            />
            <NumberChoice
              id="keepalive" label={s.keepalive} value={timers.prefs.keepaliveSeconds} choices={TIMER_CHOICES} format={s.seconds}
              onChange={(v) => timers.save("keepaliveSeconds", v)}
            />
          </div>
        )}
        <Notice text={timers.message} />
        <p className="text-[11px] text-fg-3">{s.timersNote}</p>
      </div>
    </section>
  );
}
