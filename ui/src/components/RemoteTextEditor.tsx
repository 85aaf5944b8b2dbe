// The remote text editor over one file of an SFTP connection: read, edit,
// review the change, save with the revision the review was made from, and
// put the previous version back. Texts from the server are shown as text.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { readRemoteText, saveRemoteText } from "../api/commands";
import type { RemoteTextDocument } from "../api/records";
import {
  editErrorText, encodingOf, fitsOnServer, reviewChange, type TextEncoding, type TextReview,
} from "../lib/textReview";
import type { Texts } from "../i18n";
import { usePrefs, useT } from "../stores/prefs";
import { Button } from "./ui";

export interface RemoteTextEditorProps {
  connectionId: string;
  path: string;
  onClose: () => void;
  /** After a save: the files view lists the folder again. */
  onSaved?: (doc: RemoteTextDocument) => void;
  /** False while its tab is not shown: then its keys are not its own. */
  active?: boolean;
}

interface PendingReview {
  /** The document the review was made from; its revision is the one saved against. */
  base: RemoteTextDocument;
  text: string;
  /** Given only for a restore: the previous version's own storage. */
  encoding: TextEncoding | null;
  review: TextReview;
  restore: boolean;
}

type Notice = { kind: "error"; text: string } | { kind: "saved" } | null;
/** What the confirmation bar guards: closing the editor, or a restore that replaces the draft. */
type Confirm = "close" | "restore" | null;

export function RemoteTextEditor({ connectionId, path, onClose, onSaved, active = true }: RemoteTextEditorProps) {
  const [doc, setDoc] = useState<RemoteTextDocument | null>(null);
  const [draft, setDraft] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [previous, setPrevious] = useState<RemoteTextDocument | null>(null);
  const [pending, setPending] = useState<PendingReview | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const t = useT();
  const tx = t.remoteEdit;
  const docRef = useRef<RemoteTextDocument | null>(null);
  docRef.current = doc;
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    readRemoteText(connectionId, path).then(
      (d) => {
        if (!live) return;
        setDoc(d);
        setDraft(d.text);
      },
      // In the language shown when the read failed; a later switch does not read the file again.
      (e: unknown) => live && setLoadError(editErrorText(e, usePrefs.getState().t.remoteEdit.errors)),
    );
    return () => {
      live = false;
    };
  }, [connectionId, path]);

  const dirty = doc !== null && draft !== doc.text;

  const openReview = useCallback(
    (restore: boolean) => {
      if (!doc || saving) return;
      const source = restore ? previous : null;
      if (restore && !source) return;
      const text = source ? source.text : draft;
      const to = source ? encodingOf(source) : encodingOf(doc);
      if (!fitsOnServer(text, to)) {
        setNotice({ kind: "error", text: editErrorText({ code: "tooLarge" }, tx.errors) });
        return;
      }
      setNotice(null);
      setPending({ base: doc, text, encoding: source ? to : null, review: reviewChange(doc.text, text, encodingOf(doc), to), restore });
    },
    [doc, draft, previous, saving, tx],
  );

  const save = useCallback(async () => {
    if (!pending || saving) return;
    // A review made from an older document is not saved.
    if (docRef.current?.revision !== pending.base.revision) {
      setPending(null);
      return;
    }
    setSaving(true);
    try {
      const saved = await saveRemoteText(connectionId, path, pending.base.revision, pending.text, pending.encoding);
      // The previous version is the one this save replaced, not the first one opened.
      if (saved.revision !== pending.base.revision) setPrevious(pending.base);
      setDoc(saved);
      setDraft(saved.text);
      setPending(null);
      setNotice({ kind: "saved" });
      onSaved?.(saved);
    } catch (e) {
      // The draft stays as it is, whatever the failure.
      setPending(null);
      setNotice({ kind: "error", text: editErrorText(e, tx.errors) });
    } finally {
      setSaving(false);
    }
  }, [connectionId, path, pending, saving, onSaved, tx]);

  const requestClose = useCallback(() => {
    if (dirty) setConfirm("close");
    else onClose();
  }, [dirty, onClose]);

  // A restore puts the previous version in place of the draft: unsaved edits are asked about first.
  const requestRestore = useCallback(() => {
    if (dirty) setConfirm("restore");
    else openReview(true);
  }, [dirty, openReview]);

  const confirmed = useCallback(() => {
    const what = confirm;
    setConfirm(null);
    if (what === "close") onClose();
    else if (what === "restore") openReview(true);
  }, [confirm, onClose, openReview]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Only keys meant for the editor: a terminal beside it (split view) or
      // another tab's keys (Escape in a shell, Ctrl+S) are not.
      if (!active || !ownsKey(rootRef.current, e.target)) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
        e.preventDefault();
        if (pending) void save();
        else if (doc && !doc.readOnly) openReview(false);
      } else if (e.key === "Escape") {
        e.preventDefault();
        if (confirm) setConfirm(null);
        else if (pending) setPending(null);
        else requestClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, pending, doc, confirm, save, openReview, requestClose]);

  const status = useMemo(() => {
    if (!doc) return "";
    if (doc.readOnly) return tx.readOnly;
    return dirty ? tx.unsavedChanges : "";
  }, [doc, dirty, tx]);

  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-col bg-pane text-fg" data-testid="remote-text-editor">
      <div className="flex items-center gap-2 border-b border-line px-3 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-[12px]" title={path}>{path}</span>
        {status && <span className="text-[12px] text-fg-2" data-testid="editor-status">{status}</span>}
        {previous && !pending && (
          <Button onClick={requestRestore} disabled={saving} data-testid="editor-restore">{tx.restoreToServer}</Button>
        )}
        <Button variant="primary" onClick={() => openReview(false)} disabled={!doc || doc.readOnly || saving || !!pending}
          data-testid="editor-save">{tx.save}</Button>
        <Button variant="ghost" onClick={requestClose} data-testid="editor-close">{tx.close}</Button>
      </div>
      {notice && (
        <div role={notice.kind === "error" ? "alert" : "status"} data-testid="editor-notice"
          className={`px-3 py-1.5 text-[12px] ${notice.kind === "error" ? "bg-rose-soft text-rose-fg" : "text-fg-2"}`}>
          {notice.kind === "saved" ? tx.saved : notice.text}
        </div>
      )}
      {!doc && !loadError && <div className="p-4 text-[13px] text-fg-2">{tx.reading}</div>}
      {loadError && <div role="alert" className="p-4 text-[13px] text-rose-fg">{loadError}</div>}
      {doc && !pending && (
        <textarea
          className="min-h-0 flex-1 resize-none bg-transparent p-3 font-mono text-[13px] outline-none"
          value={draft}
          readOnly={doc.readOnly}
          spellCheck={false}
          onChange={(e) => setDraft(e.target.value)}
          data-testid="editor-text"
        />
      )}
      {pending && <ReviewPanel tx={tx} pending={pending} saving={saving} onSave={() => void save()} onBack={() => setPending(null)} />}
      {previous && !pending && (
        <details className="border-t border-line px-3 py-2 text-[12px]">
          <summary>{tx.previousVersion}</summary>
          <pre className="max-h-48 overflow-auto whitespace-pre-wrap font-mono">{previous.text}</pre>
        </details>
      )}
      {confirm && <ConfirmBar title={confirm === "close" ? tx.discardTitle : tx.restoreTitle}
        confirmLabel={confirm === "close" ? tx.discard : tx.restoreConfirm} keepLabel={tx.keepEditing}
        onConfirm={confirmed} onKeep={() => setConfirm(null)} />}
    </div>
  );
}

/** A key typed in the editor, or with nothing focused (focus falls to the body when a button it pressed goes away). */
function ownsKey(root: HTMLElement | null, target: EventTarget | null): boolean {
  if (!root) return false;
  if (!(target instanceof Node)) return true;
  return root.contains(target) || target === document.body || target === document.documentElement || target === document;
}

/** The question before unsaved edits are dropped; it takes the focus so Enter or Escape answers it. */
function ConfirmBar({ title, confirmLabel, keepLabel, onConfirm, onKeep }: {
  title: string; confirmLabel: string; keepLabel: string; onConfirm: () => void; onKeep: () => void;
}) {
  const keepRef = useRef<HTMLButtonElement>(null);
  useEffect(() => keepRef.current?.focus(), [title]);
  return (
    <div role="alertdialog" aria-label={title} className="border-t border-line p-3 text-[13px]" data-testid="editor-confirm-bar">
      <p className="mb-2">{title}</p>
      <div className="flex gap-2">
        <Button variant="danger" onClick={onConfirm} data-testid="editor-confirm-yes">{confirmLabel}</Button>
        <Button ref={keepRef} onClick={onKeep} data-testid="editor-confirm-keep">{keepLabel}</Button>
      </div>
    </div>
  );
}

function ReviewPanel({ tx, pending, saving, onSave, onBack }: {
  tx: Texts["remoteEdit"]; pending: PendingReview; saving: boolean; onSave: () => void; onBack: () => void;
}) {
  const yesNo = (v: boolean) => (v ? tx.yes : tx.no);
  const r = pending.review;
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="editor-review">
      <div className="min-h-0 flex-1 overflow-auto p-3 font-mono text-[12px]">
        {r.unchanged && <p className="text-fg-2">{tx.noChanges}</p>}
        {r.lineEndings && <p>{tx.lineEndings} {r.lineEndings.before} → {r.lineEndings.after}</p>}
        {r.bom && <p>{tx.bom} {yesNo(r.bom.before)} → {yesNo(r.bom.after)}</p>}
        {r.finalNewline && <p>{tx.finalNewline} {yesNo(r.finalNewline.before)} → {yesNo(r.finalNewline.after)}</p>}
        {r.regions.map((region, i) => (
          <div key={i} className="mb-2 rounded border border-line">
            <div className="px-2 text-fg-2">
              {tx.line(region.oldLine)}{region.aligned ? "" : tx.notAligned}
            </div>
            {region.removed.map((l, j) => (
              <div key={`r${j}`} className="whitespace-pre bg-rose-soft px-2">- {l.cutBefore ? "…" : ""}{l.text}{l.cutAfter ? "…" : ""}</div>
            ))}
            {region.added.map((l, j) => (
              <div key={`a${j}`} className="whitespace-pre px-2 text-sky-fg">+ {l.cutBefore ? "…" : ""}{l.text}{l.cutAfter ? "…" : ""}</div>
            ))}
          </div>
        ))}
        {(r.hiddenRemoved > 0 || r.hiddenAdded > 0) && (
          <p className="text-fg-2">{tx.hiddenLines(r.hiddenRemoved, r.hiddenAdded)}</p>
        )}
      </div>
      <div className="flex gap-2 border-t border-line px-3 py-2">
        <Button variant="primary" onClick={onSave} disabled={saving} data-testid="editor-confirm">
          {pending.restore ? tx.restoreToServer : tx.saveToServer}
        </Button>
        <Button onClick={onBack} disabled={saving}>{tx.back}</Button>
      </div>
    </div>
  );
}
