// The AI assistant panel at the right edge (Ctrl+J). Replies are shown as
// text and code blocks, never as markup; code can be copied, inserted at the
// active pane's prompt or run there (destructive-looking commands ask first).
import { useEffect, useRef, useState } from "react";
import { Bot, ChevronDown, ChevronRight, Copy, CornerDownLeft, Play, Trash2, X } from "lucide-react";
import {
  AI_SETTINGS_KEY, PRESETS, activeConfig, buildChatMessages, commandText, preset, readAiSettings, replyBlocks,
  sendRefusal, type AiSettings, type ProviderId,
} from "../lib/aiAssistant";
import { looksDestructive } from "../lib/destructive";
import { findLeaf } from "../lib/paneTree";
import { readKey, writeKey } from "../lib/storage";
import { useAiChat } from "../stores/aiPanel";
import { useShownDialog } from "../stores/ui";
import { usePrefs, useT, useTexts } from "../stores/prefs";
import { aiTexts } from "../i18n/ai";
import { terminalRegistry, useWorkspace } from "../stores/workspace";
import { Button, IconButton, Modal } from "../components/ui";
import { Listbox } from "../components/Listbox";

function useActivePane() {
  const tabs = useWorkspace((s) => s.tabs);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const panes = useWorkspace((s) => s.panes);
  const tab = tabs.find((x) => x.id === activeTabId);
  const paneId = tab?.activePaneId ?? null;
  // The context names the pane the output comes from; a tab may hold several.
  const title = paneId ? findLeaf(tab?.splitTree, paneId)?.title ?? null : null;
  return { paneId, title, sessionId: paneId ? panes[paneId]?.sessionId ?? null : null };
}

export function AiPanel({ onClose }: { onClose: () => void }) {
  const t = useTexts(aiTexts);
  const closeLabel = useT().chrome.close;
  const locale = usePrefs((s) => s.locale);
  const [settings, setSettings] = useState<AiSettings>(() => readAiSettings(readKey(AI_SETTINGS_KEY)));
  const cfg = activeConfig(settings);
  const pre = preset(settings.providerId);
  const [settingsOpen, setSettingsOpen] = useState(() => pre.needsKey && !cfg.apiKey.trim());
  const history = useAiChat((s) => s.history);
  const input = useAiChat((s) => s.draft);
  const setInput = useAiChat((s) => s.setDraft);
  const pending = useAiChat((s) => s.pending);
  const error = useAiChat((s) => s.error);
  const failedQuestion = useAiChat((s) => s.failedQuestion);
  const setError = useAiChat((s) => s.fail);
  const [review, setReview] = useState<string | null>(null);
  const pane = useActivePane();
  useShownDialog("ai");
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => endRef.current?.scrollIntoView({ block: "end" }), [history, pending]);

  const store = (next: AiSettings) => {
    setSettings(next);
    writeKey(AI_SETTINGS_KEY, JSON.stringify(next)); // a refused write is ignored
  };
  const setConfig = (patch: Partial<typeof cfg>) =>
    store({ ...settings, configs: { ...settings.configs, [settings.providerId]: { ...cfg, ...patch } } });

  const send = async (text: string, retry = false) => {
    const refusal = sendRefusal({ text, pending, settings, locale });
    if (refusal?.kind === "needKey") {
      setError(t.needKey(refusal.provider));
      setSettingsOpen(true);
      return;
    }
    if (refusal?.kind === "needConfig") {
      setError(t.needConfig);
      return;
    }
    if (refusal) return;
    const handle = pane.paneId ? terminalRegistry.get(pane.paneId) : undefined;
    const context = settings.includeContext && handle ? { title: pane.title, output: handle.recentOutput() } : null;
    // A retry asks the failed question again: it is already in the history, once.
    const earlier = retry ? history.slice(0, -1) : history;
    const messages = buildChatMessages({ history: earlier, question: text, context, locale });
    await useAiChat.getState().ask({ question: text, retry, messages, config: cfg });
  };

  const hand = (code: string, run: boolean) => {
    const text = commandText(code);
    if (!text || !pane.paneId || !pane.sessionId) return;
    terminalRegistry.get(pane.paneId)?.insertCommand({ text, run, sessionId: pane.sessionId, pauseSync: false });
  };
  const runCode = (code: string) => {
    const text = commandText(code);
    if (!text) return;
    if (looksDestructive(text)) setReview(text);
    else hand(text, true);
  };

  return (
    <aside data-ai-panel className="flex w-[420px] shrink-0 flex-col border-l border-line bg-elevated">
      <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2">
        <Bot size={16} />
        <span className="flex-1 text-[13px] font-semibold">{t.title}</span>
        <IconButton label={t.clear} onClick={() => useAiChat.getState().clear()}><Trash2 size={14} /></IconButton>
        <IconButton label={closeLabel} onClick={onClose}><X size={15} /></IconButton>
      </div>
      <button type="button" className="flex items-center gap-1 px-3 py-1.5 text-left text-[12px] text-fg-2" onClick={() => setSettingsOpen(!settingsOpen)}>
        {settingsOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />} {t.settings}: {locale === "zh" ? pre.nameZh : pre.name} · {cfg.model}
      </button>
      {settingsOpen && (
        <div className="flex flex-col gap-2 border-b border-line-subtle px-3 pb-3 text-[12px]">
          <label className="flex flex-col gap-1">{t.provider}
            <Listbox<ProviderId>
              testId="ai-provider"
              className="!py-1"
              value={settings.providerId}
              onChange={(providerId) => store({ ...settings, providerId })}
              options={PRESETS.map((p) => ({ value: p.id, label: locale === "zh" ? p.nameZh : p.name }))}
            />
          </label>
          <label className="flex flex-col gap-1">{t.model}
            <input list="ai-models" value={cfg.model} onChange={(e) => setConfig({ model: e.target.value })} placeholder={t.customModel} className="rounded border border-line bg-input px-2 py-1" />
            <datalist id="ai-models">{pre.models.map((m) => <option key={m} value={m} />)}</datalist>
          </label>
          <label className="flex flex-col gap-1">{pre.needsKey ? t.apiKey : t.apiKeyOptional}
            <input data-ai-key type="password" autoComplete="off" value={cfg.apiKey} onChange={(e) => setConfig({ apiKey: e.target.value })} className="rounded border border-line bg-input px-2 py-1" />
          </label>
          <label className="flex flex-col gap-1">{t.baseUrl}
            <input data-ai-base value={cfg.baseUrl} onChange={(e) => setConfig({ baseUrl: e.target.value })} className="rounded border border-line bg-input px-2 py-1" />
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={settings.includeContext} onChange={(e) => store({ ...settings, includeContext: e.target.checked })} />
            {t.includeContext}
          </label>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto px-3 py-2 text-[12.5px]">
        {history.length === 0 && (
          <div className="flex flex-col gap-1.5">
            {t.suggestions.map((s) => (
              <button key={s} type="button" className="rounded border border-line px-2 py-1.5 text-left text-fg-2 hover:bg-hover" onClick={() => void send(s)}>{s}</button>
            ))}
          </div>
        )}
        {history.map((m, i) => (
          <div key={i} data-ai-message={m.role} className={`mb-3 ${m.role === "user" ? "text-fg" : "text-fg-2"}`}>
            {m.role === "user" ? <div className="selectable whitespace-pre-wrap rounded bg-hover px-2 py-1.5">{m.content}</div> : (
              <div className="flex flex-col gap-2">
                {m.reasoning && (
                  <details><summary className="cursor-default text-fg-3">{t.showReasoning}</summary><div className="selectable whitespace-pre-wrap text-fg-3">{m.reasoning}</div></details>
                )}
                {replyBlocks(m.content).map((b, j) => b.kind === "text" ? (
                  <div key={j} className="selectable whitespace-pre-wrap">{b.text}</div>
                ) : (
                  <div key={j} data-ai-code className="rounded border border-line bg-app">
                    <div className="flex items-center gap-1 border-b border-line-subtle px-2 py-1 text-[11px] text-fg-3">
                      <span className="flex-1">{b.lang}</span>
                      <IconButton label={t.copy} onClick={() => void navigator.clipboard?.writeText(commandText(b.code)).catch(() => {})}><Copy size={12} /></IconButton>
                      {pane.sessionId && <IconButton label={t.insert} onClick={() => hand(b.code, false)}><CornerDownLeft size={12} /></IconButton>}
                      {pane.sessionId && <IconButton data-ai-run label={t.run} onClick={() => runCode(b.code)}><Play size={12} /></IconButton>}
                    </div>
                    <pre className="selectable overflow-auto px-2 py-1.5 font-mono text-[12px]">{b.code}</pre>
                  </div>
                ))}
                {m.model && <div className="text-[11px] text-fg-3">{m.model}</div>}
              </div>
            )}
          </div>
        ))}
        {pending && <div className="text-fg-3">{t.thinking}</div>}
        {error && (
          <div role="alert" className="selectable rounded border border-rose-line bg-rose-soft px-2 py-1.5 text-rose-fg">
            {error}
            {failedQuestion !== null && !pending && (
              <Button className="ml-2" data-ai-retry onClick={() => void send(failedQuestion, true)}>{t.retry}</Button>
            )}
          </div>
        )}
        <div ref={endRef} />
      </div>
      <div className="flex gap-2 border-t border-line-subtle p-2">
        <textarea
          data-ai-input
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send(input);
            }
          }}
          placeholder={t.placeholder}
          rows={3}
          className="flex-1 resize-none rounded border border-line bg-input px-2 py-1 text-[12.5px]"
        />
        <Button variant="primary" disabled={pending || !input.trim()} onClick={() => void send(input)}>{t.send}</Button>
      </div>
      {review !== null && (
        <Modal title={t.destructiveTitle} tone="danger" onClose={() => setReview(null)} footer={
          <>
            <Button onClick={() => setReview(null)}>{t.cancel}</Button>
            <Button variant="danger" onClick={() => { hand(review, true); setReview(null); }}>{t.runAnyway}</Button>
          </>
        }>
          <pre className="selectable whitespace-pre-wrap font-mono text-[12px]">{review}</pre>
        </Modal>
      )}
    </aside>
  );
}
