import { ArrowLeftRight } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../api/commands";
import { Button, Field, Modal, Notice } from "../components/ui";
import { Listbox } from "../components/Listbox";
import {
  createToolPoller,
  destination,
  FORWARD_DEFAULTS,
  localAddress,
  parsePort,
  PROXY_DEFAULT_PORT,
  proxyAddress,
  readForwardForm,
  type ForwardForm,
  type ToolLists,
} from "../lib/portForwarding";
import { errorText } from "../lib/errors";
import { hasFeature, type Feature } from "../lib/buildFeatures";
import { findLeaf } from "../lib/paneTree";
import { chooseSession, toolSessions } from "../lib/sessionTools";
import { useT } from "../stores/prefs";
import { useUi, type ToolsView } from "../stores/ui";
import { MetricsView, TmuxView } from "./ServerToolsViews";

const VIEWS: { view: ToolsView; feature: Feature }[] = [
  { view: "forwards", feature: "portForwarding" },
  { view: "metrics", feature: "serverMetrics" },
  { view: "tmux", feature: "tmux" },
];
import { useWorkspace } from "../stores/workspace";

// The session tools panel: which live SSH session, then one of its tools.
export default function SessionToolsPanel() {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  const view = useUi((s) => s.toolsView);
  const views = VIEWS.filter((v) => hasFeature(v.feature));
  const viewLabel = { forwards: t.titleBar.menu.portForwarding, metrics: t.titleBar.menu.metrics, tmux: t.titleBar.menu.tmux };
  const tabs = useWorkspace((s) => s.tabs);
  const panes = useWorkspace((s) => s.panes);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const [selected, setSelected] = useState<string | null>(null);
  const sessions = useMemo(() => toolSessions(tabs, panes), [tabs, panes]);
  const chosen = chooseSession(sessions, selected, tabs.find((x) => x.id === activeTabId) ?? null);
  const source = chosen ? (findLeaf(tabs.find((x) => x.id === chosen.tabId)?.splitTree, chosen.paneId) ?? null) : null;

  return (
    <Modal title={t.sessionTools.title} icon={<ArrowLeftRight size={15} className="text-fg-3" />} onClose={() => setPanel(null)} width={620}>
      {!chosen ? (
        <p className="text-fg-2">{t.sessionTools.noSession}</p>
      ) : (
        <div className="flex flex-col gap-4">
          {views.length > 1 && (
            <div role="tablist" className="flex gap-1">
              {views.map((v) => (
                <button
                  key={v.view}
                  type="button"
                  role="tab"
                  aria-selected={v.view === view}
                  data-testid={`tools-view-${v.view}`}
                  onClick={() => useUi.setState({ toolsView: v.view })}
                  className={`h-7 rounded-md px-2.5 text-[12.5px] ${v.view === view ? "bg-active text-sky-fg" : "text-fg-2 hover:bg-hover"}`}
                >
                  {viewLabel[v.view]}
                </button>
              ))}
            </div>
          )}
          <Field label={t.sessionTools.session}>
            <Listbox
              testId="tools-session"
              className="!py-1 text-[12.5px]"
              value={chosen.sessionId}
              onChange={setSelected}
              options={sessions.map((s) => ({ value: s.sessionId, label: s.label }))}
            />
          </Field>
          {view === "metrics" ? (
            <MetricsView key={chosen.sessionId} sessionId={chosen.sessionId} />
          ) : view === "tmux" ? (
            <TmuxView key={chosen.sessionId} sessionId={chosen.sessionId} source={source} />
          ) : (
            <PortForwardingView key={chosen.sessionId} sessionId={chosen.sessionId} />
          )}
        </div>
      )}
    </Modal>
  );
}

/** A form check that failed, on the field it names. */
interface FormError {
  field: "localPort" | "remoteHost" | "remotePort" | "proxyPort";
  text: string;
}

function PortForwardingView({ sessionId }: { sessionId: string }) {
  const t = useT();
  const [lists, setLists] = useState<ToolLists>({ forwards: [], proxies: [] });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState<ForwardForm>(FORWARD_DEFAULTS);
  const [proxyPort, setProxyPort] = useState(PROXY_DEFAULT_PORT);
  const [formError, setFormError] = useState<FormError | null>(null);
  const poller = useRef<ReturnType<typeof createToolPoller> | null>(null);

  useEffect(() => {
    const p = createToolPoller(sessionId, {
      listForwards: api.listLocalForwards,
      listProxies: api.listSocks5Proxies,
      onLists: setLists,
      onError: setError,
      setTimer: (fn, ms) => window.setTimeout(fn, ms),
      clearTimer: (h) => window.clearTimeout(h as number),
    });
    poller.current = p;
    void p.refresh();
    return () => p.stop();
  }, [sessionId]);

  // One start or stop at a time; the lists are fetched again after each.
  const act = async (work: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      void poller.current?.refresh();
    }
  };

  const startForward = () => {
    const read = readForwardForm(form);
    if (!read.ok) {
      const text = read.field === "remoteHost" ? t.sessionTools.badHost : read.field === "localPort" ? t.sessionTools.badLocalPort : t.sessionTools.badPort;
      setFormError({ field: read.field, text });
      return;
    }
    setFormError(null);
    void act(() => api.startLocalForward(sessionId, read.localPort, read.remoteHost, read.remotePort));
  };
  const startProxy = () => {
    const port = parsePort(proxyPort, true);
    if (port === null) {
      setFormError({ field: "proxyPort", text: t.sessionTools.badLocalPort });
      return;
    }
    setFormError(null);
    void act(() => api.startSocks5Proxy(sessionId, port));
  };

  const input = "h-8 w-full rounded-md border border-line bg-pane px-2 text-[12.5px] text-fg aria-[invalid=true]:border-rose-line";
  // A refused field is marked and its message sits under it.
  const checked = (field: FormError["field"]) => {
    const bad = formError?.field === field;
    return {
      id: `tools-${field}`,
      "aria-invalid": bad || undefined,
      "aria-describedby": bad ? `tools-${field}-error` : undefined,
      "data-testid": `tools-${field}`,
    };
  };
  // Each field is named above it: a placeholder is cut in a narrow field and gone once typed in.
  const labelClass = "mb-1 block whitespace-nowrap text-[11.5px] text-fg-3";
  const label = (field: FormError["field"], text: string) => <label htmlFor={`tools-${field}`} className={labelClass}>{text}</label>;
  // Keeps a button level with the fields beside it.
  const besideFields = (button: React.ReactNode) => (
    <div className="shrink-0">
      <span aria-hidden className={labelClass}>{"\u00a0"}</span>
      {button}
    </div>
  );
  const fieldError = (field: FormError["field"]) =>
    formError?.field === field && (
      <span id={`tools-${field}-error`} role="alert" className="mt-1 block text-[11.5px] text-rose-fg">{formError.text}</span>
    );
  const edited = <T,>(apply: (v: T) => void) => (v: T) => {
    apply(v);
    setFormError(null);
  };
  return (
    <div className="flex flex-col gap-4 text-[12.5px]">
      <Notice text={error} />
      <section className="flex flex-col gap-2">
        <h3 className="font-semibold text-fg">{t.sessionTools.forwards}</h3>
        {lists.forwards.length === 0 && <p className="text-fg-3">{t.sessionTools.none}</p>}
        {lists.forwards.map((f) => (
          <div key={f.id} className="flex items-center gap-3 rounded-md border border-line-subtle px-3 py-2">
            <div className="min-w-0 flex-1">
              <div className="text-fg">
                {localAddress(f.localPort)} → {destination(f)}
              </div>
              {f.lastError && <div className="truncate text-rose-fg" title={f.lastError}>{f.lastError}</div>}
            </div>
            <Button disabled={busy} onClick={() => void act(() => api.stopLocalForward(sessionId, f.id))}>
              {t.sessionTools.stop}
            </Button>
          </div>
        ))}
        <div className="flex items-start gap-2">
          <div className="w-28 shrink-0">
            {label("localPort", t.sessionTools.localPort)}
            <input className={input} aria-label={t.sessionTools.localPort} placeholder={t.sessionTools.automatic} value={form.localPort}
              {...checked("localPort")} onChange={(e) => edited(setForm)({ ...form, localPort: e.target.value })} />
            {fieldError("localPort")}
          </div>
          <div className="min-w-0 flex-1">
            {label("remoteHost", t.sessionTools.remoteHost)}
            <input className={input} aria-label={t.sessionTools.remoteHost} value={form.remoteHost}
              {...checked("remoteHost")} onChange={(e) => edited(setForm)({ ...form, remoteHost: e.target.value })} />
            {fieldError("remoteHost")}
          </div>
          <div className="w-28 shrink-0">
            {label("remotePort", t.sessionTools.remotePort)}
            <input className={input} aria-label={t.sessionTools.remotePort} value={form.remotePort}
              {...checked("remotePort")} onChange={(e) => edited(setForm)({ ...form, remotePort: e.target.value })} />
            {fieldError("remotePort")}
          </div>
          {besideFields(
            <Button variant="primary" disabled={busy} onClick={startForward}>
              {t.sessionTools.startForward}
            </Button>,
          )}
        </div>
      </section>
      <section className="flex flex-col gap-2">
        <h3 className="font-semibold text-fg">{t.sessionTools.proxies}</h3>
        {lists.proxies.length === 0 && <p className="text-fg-3">{t.sessionTools.none}</p>}
        {lists.proxies.map((p) => (
          <div key={p.id} className="flex items-center gap-3 rounded-md border border-line-subtle px-3 py-2">
            <div className="min-w-0 flex-1">
              <div className="text-fg">{proxyAddress(p)}</div>
              {p.lastError && <div className="truncate text-rose-fg" title={p.lastError}>{p.lastError}</div>}
            </div>
            <Button disabled={busy} onClick={() => void act(() => api.stopSocks5Proxy(p.id))}>
              {t.sessionTools.stop}
            </Button>
          </div>
        ))}
        <div className="flex items-start gap-2">
          <div className="w-28 shrink-0">
            {label("proxyPort", t.sessionTools.localPort)}
            <input className={input} aria-label={t.sessionTools.localPort} placeholder={t.sessionTools.automatic} value={proxyPort}
              {...checked("proxyPort")} onChange={(e) => edited(setProxyPort)(e.target.value)} />
            {fieldError("proxyPort")}
          </div>
          {besideFields(
            <Button variant="primary" disabled={busy} onClick={startProxy}>
              {t.sessionTools.startProxy}
            </Button>,
          )}
        </div>
      </section>
    </div>
  );
}
