// Saved one-line commands at the foot of the active tab. A click runs one in
// the active pane; one that looks destructive is reviewed first, and the pane
// it was chosen for must still be the active one when it goes out.
import { useEffect, useState } from "react";
import { Pencil, Plus, TerminalSquare, X } from "lucide-react";
import { looksDestructive } from "../lib/destructive";
import { MAX_QUICK_COMMANDS, readQuickCommands, withQuickCommand, type QuickCommand } from "../lib/quickCommands";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { useT } from "../stores/prefs";
import { useWorkspace } from "../stores/workspace";
import { activePaneTarget, insertAtTarget, runAtTarget, syncSessionIds, type HandOutcome, type PaneTarget } from "../stores/commandTarget";
import { Button, IconButton, Modal } from "../components/ui";

interface Draft {
  id: string | null;
  name: string;
  command: string;
}

export default function QuickCommandsBar() {
  const t = useT();
  const q = t.quickCommands;
  const [commands, setCommands] = useState<QuickCommand[]>(() => readQuickCommands(readKey(KEYS.quickCommands)));
  const [draft, setDraft] = useState<Draft | null>(null);
  const [formError, setFormError] = useState<FormError | null>(null);
  const [review, setReview] = useState<{ target: PaneTarget; command: string } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), 5000);
    return () => clearTimeout(timer);
  }, [notice]);

  const persist = (next: QuickCommand[]): boolean => {
    if (!writeKey(KEYS.quickCommands, JSON.stringify(next))) return false;
    setCommands(next);
    return true;
  };

  const report = (o: HandOutcome) => {
    if (o.kind === "changed") setNotice(q.changed);
    else if (o.kind === "waiting") setNotice(q.waiting);
    else if (o.kind === "failed") setNotice(q.failed(o.error));
    else if (o.kind === "sent" && o.broadcast) setNotice(o.sessions < o.of ? q.partial(o.sessions, o.of) : q.sent(o.sessions));
    else setNotice(null);
  };

  const choose = (c: QuickCommand) => {
    const target = activePaneTarget();
    if (!target) return;
    if (looksDestructive(c.command)) setReview({ target, command: c.command });
    else void runAtTarget(target, c.command).then(report);
  };

  const openForm = (c: QuickCommand | null) => {
    setFormError(null);
    if (!c && commands.length >= MAX_QUICK_COMMANDS) {
      setNotice(q.limit(MAX_QUICK_COMMANDS));
      return;
    }
    setDraft(c ? { ...c } : { id: null, name: "", command: "" });
  };

  const saveDraft = () => {
    if (!draft) return;
    const next = withQuickCommand(commands, draft, () => crypto.randomUUID());
    if (next === "invalidName") setFormError({ field: "name", text: q.invalidName });
    else if (next === "invalidCommand") setFormError({ field: "command", text: q.invalidCommand });
    else if (next === "limit") setFormError({ field: null, text: q.limit(MAX_QUICK_COMMANDS) });
    else if (!persist(next)) setFormError({ field: null, text: q.storageFailed });
    else setDraft(null);
  };

  const remove = (c: QuickCommand) => {
    if (!persist(commands.filter((x) => x.id !== c.id))) setNotice(q.storageFailed);
  };

  return (
    <div data-quick-commands className="relative flex shrink-0 items-center gap-1.5 border-t border-line-subtle bg-titlebar px-3 py-1.5">
      <TerminalSquare size={14} className="shrink-0 text-fg-3" aria-hidden="true" />
      <span className="shrink-0 text-[11.5px] font-medium text-fg-3">{q.title}</span>
      <div className="flex min-w-0 flex-1 items-center gap-1 overflow-x-auto">
        {commands.length === 0 && <span className="truncate text-[11.5px] text-fg-3">{q.empty}</span>}
        {commands.map((c) => (
          <span key={c.id} className="group flex shrink-0 items-center rounded-md border border-line bg-elevated">
            <button
              type="button"
              data-quick-command={c.name}
              title={c.command}
              onClick={() => choose(c)}
              className="max-w-[180px] truncate px-2 py-0.5 text-[12px] text-fg hover:text-sky-fg"
            >
              {c.name}
            </button>
            <button type="button" aria-label={`${q.edit}: ${c.name}`} title={q.edit} onClick={() => openForm(c)} className="px-0.5 text-fg-3 opacity-40 hover:text-fg group-hover:opacity-100">
              <Pencil size={11} />
            </button>
            <button type="button" aria-label={`${q.remove}: ${c.name}`} title={q.remove} onClick={() => remove(c)} className="pl-0.5 pr-1 text-fg-3 opacity-40 hover:text-rose-fg group-hover:opacity-100">
              <X size={12} />
            </button>
          </span>
        ))}
      </div>
      {notice && <span role="status" className="selectable max-w-[40%] shrink-0 truncate text-[11.5px] text-amber-fg" title={notice}>{notice}</span>}
      <IconButton label={q.add} onClick={() => openForm(null)}>
        <Plus size={14} />
      </IconButton>
      {draft && (
        <CommandForm
          draft={draft}
          error={formError}
          onChange={(d) => {
            setDraft(d);
            setFormError(null);
          }}
          onSave={saveDraft}
          onCancel={() => setDraft(null)}
        />
      )}
      {review && (
        <DestructiveReview
          target={review.target}
          command={review.command}
          onClose={() => setReview(null)}
          onRun={() => {
            const r = review;
            setReview(null);
            void runAtTarget(r.target, r.command).then(report);
          }}
          onInsert={(pauseSync) => {
            setReview(null);
            report(insertAtTarget(review.target, review.command, pauseSync));
          }}
        />
      )}
    </div>
  );
}

/** A refusal of the form: on the field it is about, or on the form as a whole. */
interface FormError {
  field: "name" | "command" | null;
  text: string;
}

function CommandForm(p: { draft: Draft; error: FormError | null; onChange: (d: Draft) => void; onSave: () => void; onCancel: () => void }) {
  const q = useT().quickCommands;
  const marked = (field: "name" | "command") =>
    p.error?.field === field ? { "aria-invalid": true, "aria-describedby": `quick-${field}-error` } : {};
  const fieldError = (field: "name" | "command") =>
    p.error?.field === field && <span id={`quick-${field}-error`} role="alert" className="text-[11.5px] text-rose-fg">{p.error.text}</span>;
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      p.onSave();
    } else if (e.key === "Escape") {
      e.preventDefault();
      p.onCancel();
    }
  };
  return (
    <div role="group" aria-label={p.draft.id ? q.edit : q.add} className="absolute bottom-full right-3 z-30 mb-1 flex w-[420px] flex-col gap-2 rounded-lg border border-line-strong bg-modal p-3" style={{ boxShadow: "var(--qorv-shadow)" }}>
      <div className="text-[12.5px] font-semibold text-fg">{p.draft.id ? q.edit : q.add}</div>
      <label className="flex flex-col gap-1 text-[12px] text-fg-2">
        {q.name}
        <input autoFocus aria-label={q.name} className="field !py-1" value={p.draft.name} onKeyDown={onKey} {...marked("name")} onChange={(e) => p.onChange({ ...p.draft, name: e.target.value })} />
        {fieldError("name")}
      </label>
      <label className="flex flex-col gap-1 text-[12px] text-fg-2">
        {q.command}
        <input aria-label={q.command} className="field !py-1 font-mono text-[12px]" value={p.draft.command} onKeyDown={onKey} {...marked("command")} onChange={(e) => p.onChange({ ...p.draft, command: e.target.value })} />
        {fieldError("command")}
      </label>
      {p.error && p.error.field === null && <div role="alert" className="text-[11.5px] text-rose-fg">{p.error.text}</div>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={p.onCancel}>{q.cancel}</Button>
        <Button variant="primary" onClick={p.onSave}>{q.save}</Button>
      </div>
    </div>
  );
}

function DestructiveReview(p: { target: PaneTarget; command: string; onClose: () => void; onRun: () => void; onInsert: (pauseSync: boolean) => void }) {
  const q = useT().quickCommands;
  const [checked, setChecked] = useState(false);
  const sync = useWorkspace((s) => s.broadcastEnabled);
  return (
    <Modal
      title={q.reviewTitle}
      tone="danger"
      width={540}
      onClose={p.onClose}
      footer={
        <>
          <Button variant="ghost" data-autofocus onClick={p.onClose}>{q.cancel}</Button>
          <Button onClick={() => p.onInsert(sync)}>{sync ? q.pauseAndInsert : q.insert}</Button>
          <Button variant="danger" disabled={!checked} onClick={p.onRun}>{q.runHere}</Button>
        </>
      }
    >
      <div className="flex flex-col gap-3 text-[12.5px] leading-relaxed text-fg-2">
        <pre className="selectable whitespace-pre-wrap break-all rounded-md border border-line bg-app px-3 py-2 font-mono text-[12px] text-fg">{p.command}</pre>
        <div>
          <span className="text-fg-3">{q.targetPane}: </span>
          <span data-review-target className="font-medium text-fg">{p.target.title}</span>
        </div>
        <p>{q.emptyPrompt}</p>
        <p className="rounded-md border border-rose-line bg-rose-soft px-3 py-2 text-rose-fg">{q.removalWarning}</p>
        {sync && <p className="text-amber-fg">{q.syncTargets(syncSessionIds().length)}</p>}
        <label className="flex items-start gap-2 text-fg">
          <input type="checkbox" className="mt-1" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
          <span>{q.checked}</span>
        </label>
      </div>
    </Modal>
  );
}
