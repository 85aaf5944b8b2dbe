import { useState } from "react";
import { KeyRound } from "lucide-react";
import * as api from "../api/commands";
import type { AuthPrompt } from "../api/records";
import { formatHostName } from "../lib/hosts";
import { useTexts } from "../stores/prefs";
import { authPromptTexts } from "../i18n/authPrompt";
import { useUi } from "../stores/ui";
import { Button, Field, Modal } from "./ui";

const MAX_ANSWER = 4096;

export function AuthPromptDialog() {
  const prompts = useUi((s) => s.authPrompts);
  const prompt = prompts[0];
  if (!prompt) return null;
  // Keyed by the prompt: answers typed for one prompt can never be sent for the next.
  return <PromptForm key={prompt.id} prompt={prompt} waiting={prompts.length - 1} />;
}

function PromptForm({ prompt, waiting }: { prompt: AuthPrompt; waiting: number }) {
  const t = useTexts(authPromptTexts);
  const [answers, setAnswers] = useState<string[]>(() => prompt.prompts.map(() => ""));
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);

  // The prompt leaves the queue only when the back end dismisses it.
  const respond = async (value: string[] | null) => {
    setBusy(true);
    setFailed(false);
    try {
      await api.respondSshAuth(prompt.id, value);
    } catch {
      setFailed(true);
      setBusy(false);
    }
  };

  return (
    <Modal
      title={t.title}
      icon={<KeyRound size={16} className="text-accent" />}
      onClose={busy ? null : () => void respond(null)}
      width={460}
      footer={
        <>
          <Button variant="ghost" disabled={busy} onClick={() => void respond(null)}>{t.cancel}</Button>
          <Button variant="primary" disabled={busy} onClick={() => void respond(answers)}>{t.send}</Button>
        </>
      }
    >
      <div className="mb-3 font-mono text-[12px] text-fg-2">
        {prompt.username}@{formatHostName(prompt.host)}:{prompt.port}
        {prompt.total > 1 && <span className="ml-2 text-fg-3">{t.hopOf(prompt.hop, prompt.total)}</span>}
      </div>
      {waiting > 0 && <div className="mb-3 text-[12px] text-amber-fg">{t.waiting(waiting)}</div>}
      {prompt.name && <div className="selectable mb-1 font-medium">{prompt.name}</div>}
      {prompt.instructions && <div className="selectable mb-3 whitespace-pre-wrap text-[12.5px] text-fg-2">{prompt.instructions}</div>}
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void respond(answers);
        }}
      >
        {prompt.prompts.map((p, i) => (
          <Field key={i} label={p.text.trim() || t.response(i + 1)}>
            <input
              className="field"
              type={p.echo ? "text" : "password"}
              autoComplete="off"
              maxLength={MAX_ANSWER}
              disabled={busy}
              value={answers[i] ?? ""}
              {...(i === 0 ? { "data-autofocus": true } : {})}
              onChange={(e) => setAnswers((a) => a.map((v, j) => (j === i ? e.target.value : v)))}
            />
          </Field>
        ))}
        <button type="submit" hidden />
      </form>
      {failed && <div role="alert" className="mt-3 text-[12px] text-rose-fg">{t.failed}</div>}
    </Modal>
  );
}
