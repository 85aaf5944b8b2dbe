import { FolderInput, FolderOutput, LayoutPanelLeft, Plus, Save, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import * as api from "../api/commands";
import type { HostEntry } from "../api/records";
import { Button, ConfirmDialog, Field, Modal, Notice } from "../components/ui";
import { errorText } from "../lib/errors";
import { hostAddress } from "../lib/hosts";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { hostLeaves, type WorkspaceDocument } from "../lib/workspaceDocument";
import {
  addEntry, exportText, importText, isError, parseLibrary, planOpen, profileStatuses, removeEntry, renameEntry,
  replaceEntry, workspaceFromHosts, workspaceFromTab, type LibraryEntry, type LibraryProblem,
} from "../lib/workspaceLibrary";
import { useFileConns } from "../stores/fileConnections";
import { useHosts } from "../stores/hosts";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { workspaceProblemText } from "./workspaceProblems";

function loadLibrary(): { entries: LibraryEntry[]; error: LibraryProblem | null } {
  return parseLibrary(readKey(KEYS.workspaceLibrary));
}

// The workspace dialog: the local library, building new entries, files in and out, opening.
export default function Workspaces() {
  const t = useT();
  const w = t.workspaceUI;
  const setPanel = useUi((s) => s.setPanel);
  const hosts = useHosts((s) => s.hosts);
  const [initial] = useState(loadLibrary);
  const [entries, setEntries] = useState<LibraryEntry[]>(initial.entries);
  const [selectedId, setSelectedId] = useState<string | null>(initial.entries[0]?.id ?? null);
  const problem = (p: LibraryProblem) => workspaceProblemText(p, w.errors);
  const [message, setMessage] = useState<string | null>(() => initial.error && problem(initial.error));
  const [detail, setDetail] = useState<string | null>(null);
  // Hosts selected in the sidebar arrive as a draft: the "New workspace" form opens with them picked.
  const draft = useUi((s) => s.workspaceDraft);
  const [mode, setMode] = useState<"list" | "new" | "replace">(() => (draft ? "new" : "list"));
  const [form, setForm] = useState(() => ({ key: 0, picked: draft?.hostIds ?? [] }));
  const [pending, setPending] = useState<WorkspaceDocument | null>(null);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [busy, setBusy] = useState(false);
  const selected = entries.find((e) => e.id === selectedId) ?? null;

  const say = (text: string | null, more: string | null = null) => {
    setMessage(text);
    setDetail(more);
  };

  const startNew = (picked: string[]) => {
    setForm((f) => ({ key: f.key + 1, picked }));
    setMode("new");
    say(null);
  };
  useEffect(() => {
    if (draft && draft.hostIds !== form.picked) startNew(draft.hostIds);
    // Only a new draft restarts the form; the form's own state is not a trigger.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draft]);

  /** Writes the library; the dialog keeps the old list when storage refuses. */
  const commit = (next: LibraryEntry[], select: string | null, done: string | null = null) => {
    if (!writeKey(KEYS.workspaceLibrary, JSON.stringify(next))) {
      say(w.storageFailed);
      return false;
    }
    setEntries(next);
    setSelectedId(select);
    say(done);
    return true;
  };

  const saveCurrentTab = () => {
    const ws = useWorkspace.getState();
    const tab = ws.tabs.find((x) => x.id === ws.activeTabId);
    const conn = tab ? useFileConns.getState().conns[tab.id] : undefined;
    const dir = conn?.currentRemoteDir ?? conn?.initialRemoteDir ?? tab?.initialRemoteDir ?? null;
    const doc = workspaceFromTab(tab, hosts, dir);
    if (isError(doc)) return say(w.tabNotSavable, problem(doc.error));
    const from = tab?.projectWorkspaceId && entries.find((e) => e.id === tab.projectWorkspaceId);
    if (from) {
      setPending(doc);
      setMode("replace");
      say(null);
      return;
    }
    commit(addEntry(entries, doc, crypto.randomUUID()), null, w.saved);
  };

  const fromTabEntry = () => {
    const ws = useWorkspace.getState();
    const id = ws.tabs.find((x) => x.id === ws.activeTabId)?.projectWorkspaceId;
    return entries.find((e) => e.id === id) ?? null;
  };

  const importFile = async () => {
    setBusy(true);
    try {
      const text = await api.pickWorkspaceFile();
      if (text === null) return;
      const result = importText(entries, text, crypto.randomUUID());
      if (isError(result)) return say(problem(result.error));
      if (result.entries === entries) {
        setSelectedId(result.selectedId);
        say(null);
      } else commit(result.entries, result.selectedId);
    } catch (e) {
      say(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const exportEntry = async (entry: LibraryEntry) => {
    setBusy(true);
    try {
      if (await api.saveWorkspaceFile(entry.workspace.name, exportText(entry.workspace))) say(w.exported);
    } catch (e) {
      say(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const open = (entry: LibraryEntry) => {
    const plan = planOpen(entry.workspace, hosts);
    if (isError(plan)) return say(problem(plan.error));
    useWorkspace.getState().openWorkspace(entry.workspace, entry.id, plan.paneHosts, plan.fileHost);
    setPanel(null);
  };

  return (
    <>
      <Modal
        title={w.title}
        icon={<LayoutPanelLeft size={16} className="text-sky-fg" />}
        onClose={() => setPanel(null)}
        width={820}
        footer={
          <>
            <Button data-testid="workspace-import" disabled={busy} onClick={() => void importFile()}>
              <FolderInput size={14} />
              {w.import}
            </Button>
            <Button data-testid="workspace-save-tab" onClick={saveCurrentTab}>
              <Save size={14} />
              {w.saveCurrentTab}
            </Button>
            <Button data-testid="workspace-new" variant="primary" onClick={() => startNew([])}>
              <Plus size={14} />
              {w.newWorkspace}
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-3 text-[12.5px]">
          <div data-testid="workspace-message">
            <Notice text={message} />
            {detail && <p className="mt-1 text-[11.5px] text-fg-3">{detail}</p>}
          </div>
          {mode === "new" && (
            <NewWorkspace
              key={form.key}
              hosts={hosts}
              picked={form.picked}
              onCancel={() => setMode("list")}
              onCreate={(doc) => {
                const id = crypto.randomUUID();
                if (commit(addEntry(entries, doc, id), id, w.saved)) setMode("list");
              }}
            />
          )}
          {mode === "replace" && pending && (
            <div className="flex items-center gap-2 rounded-md border border-sky-line bg-sky-soft px-3 py-2">
              <span className="flex-1 text-fg-2">{t.projectWorkspace.replaceOffer(fromTabEntry()?.workspace.name ?? "")}</span>
              <Button onClick={() => {
                const from = fromTabEntry();
                if (from && commit(replaceEntry(entries, from.id, pending), from.id, w.saved)) setMode("list");
              }}>{t.projectWorkspace.replace}</Button>
              <Button onClick={() => {
                const id = crypto.randomUUID();
                if (commit(addEntry(entries, pending, id), id, w.saved)) setMode("list");
              }}>{t.projectWorkspace.saveAsNew}</Button>
              <Button variant="ghost" onClick={() => setMode("list")}>{w.cancel}</Button>
            </div>
          )}
          <div className="flex min-h-[280px] gap-3">
            <ul data-testid="workspace-list" className="flex w-[280px] shrink-0 flex-col gap-1">
              {entries.length === 0 && <li className="px-2 py-6 text-center text-fg-3">{w.empty}</li>}
              {entries.map((e) => (
                <li key={e.id}>
                  <button
                    type="button"
                    data-workspace={e.workspace.name}
                    onClick={() => { setSelectedId(e.id); say(null); }}
                    className={`flex w-full flex-col items-start rounded-md border px-2.5 py-1.5 text-left ${e.id === selectedId ? "border-sky-line bg-sky-soft" : "border-line-subtle hover:bg-hover"}`}
                  >
                    <span className="w-full truncate font-medium text-fg" title={e.workspace.name}>{e.workspace.name}</span>
                    <span className="text-[11.5px] text-fg-3">{w.summary(hostLeaves(e.workspace.layout).length, w.views[e.workspace.viewMode])}</span>
                  </button>
                </li>
              ))}
            </ul>
            {selected && (
              <EntryDetail
                key={selected.id}
                entry={selected}
                hosts={hosts}
                busy={busy}
                onOpen={() => open(selected)}
                onExport={() => void exportEntry(selected)}
                onRemove={() => setConfirmRemove(true)}
                onRename={(name) => {
                  const next = renameEntry(entries, selected.id, name);
                  if (isError(next)) say(problem(next.error));
                  else commit(next, selected.id);
                }}
              />
            )}
          </div>
        </div>
      </Modal>
      {confirmRemove && selected && (
        <ConfirmDialog
          title={w.removeTitle}
          message={w.removeConfirm}
          confirmLabel={w.remove}
          cancelLabel={w.cancel}
          tone="danger"
          onCancel={() => setConfirmRemove(false)}
          onConfirm={() => {
            setConfirmRemove(false);
            const next = removeEntry(entries, selected.id);
            commit(next, next[0]?.id ?? null);
          }}
        />
      )}
    </>
  );
}

function EntryDetail(p: {
  entry: LibraryEntry;
  hosts: HostEntry[];
  busy: boolean;
  onOpen(): void;
  onExport(): void;
  onRemove(): void;
  onRename(name: string): void;
}) {
  const t = useT();
  const w = t.workspaceUI;
  const [name, setName] = useState(p.entry.workspace.name);
  const statuses = useMemo(() => profileStatuses(p.entry.workspace, p.hosts), [p.entry, p.hosts]);
  const openEditor = useUi((s) => s.openEditor);
  return (
    <div data-testid="workspace-detail" className="flex min-w-0 flex-1 flex-col gap-3">
      <div className="flex items-end gap-2">
        <div className="flex-1">
          <Field label={w.name}>
            <input className="field" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} />
          </Field>
        </div>
        <Button disabled={name.trim() === p.entry.workspace.name} onClick={() => p.onRename(name)}>{w.rename}</Button>
      </div>
      <ul className="flex flex-col gap-1">
        {statuses.map((s, i) => (
          <li key={i} data-profile={s.profile.label} data-status={s.kind} className="flex items-center gap-2 rounded-md border border-line-subtle px-2.5 py-1.5">
            <span className="min-w-0 flex-1 truncate font-medium text-fg" title={s.profile.label}>{s.profile.label}</span>
            <span className="selectable truncate font-mono text-[11.5px] text-fg-3">
              {hostAddress({ ...s.profile, protocol: "ssh", ftpsImplicit: false })}
            </span>
            {s.kind === "linked" && <span className="text-emerald-fg">{w.linked}</span>}
            {s.kind === "jump" && <span className="text-fg-2">{w.jumpHost}</span>}
            {s.kind === "aliasConflict" && <span className="text-amber-fg">{w.resolveAlias(s.profile.label)}</span>}
            {s.kind === "missing" && (
              <>
                <span className="text-amber-fg">{w.needsProfile}</span>
                <Button
                  className="!px-2 !py-0.5"
                  onClick={() => {
                    // The editor opens over the canvas; the library is one click away again.
                    useUi.getState().setPanel(null);
                    openEditor({
                    mode: "new", host: null, folderId: null,
                    profile: {
                      protocol: "ssh", label: s.profile.label, host: s.profile.host, port: s.profile.port,
                      username: s.profile.username, proxyJump: s.profile.proxyJump ?? "",
                    },
                    });
                  }}
                >
                  {w.addProfile}
                </Button>
              </>
            )}
          </li>
        ))}
      </ul>
      <div className="mt-auto flex items-center gap-2">
        <Button data-testid="workspace-open" variant="primary" onClick={p.onOpen}>{w.open}</Button>
        <Button data-testid="workspace-export" disabled={p.busy} onClick={p.onExport}>
          <FolderOutput size={14} />
          {w.export}
        </Button>
        <div className="flex-1" />
        <Button data-testid="workspace-remove" variant="danger" onClick={p.onRemove}>
          <Trash2 size={14} />
          {w.remove}
        </Button>
      </div>
    </div>
  );
}

function NewWorkspace(p: {
  hosts: HostEntry[];
  picked: string[];
  onCancel(): void;
  onCreate(doc: WorkspaceDocument): void;
}) {
  const t = useT();
  const w = t.workspaceUI;
  const [order, setOrder] = useState<string[]>(() => p.picked.filter((id) => p.hosts.some((h) => h.id === id)));
  // A host picked elsewhere that is no SSH host stays listed, so the refusal it causes can be seen and undone.
  const ssh = p.hosts.filter((h) => h.protocol === "ssh" || p.picked.includes(h.id));
  const [name, setName] = useState("");
  const [dir, setDir] = useState("");
  // A refusal is about the hosts picked (their count, kinds or routes): it is shown under their list.
  const [refusal, setRefusal] = useState<string | null>(null);
  const toggle = (id: string) => {
    setRefusal(null);
    setOrder((o) => (o.includes(id) ? o.filter((x) => x !== id) : [...o, id]));
  };
  const create = () => {
    const picked = order.map((id) => p.hosts.find((h) => h.id === id)).filter((h): h is HostEntry => !!h);
    const doc = workspaceFromHosts(name.trim() || picked[0]?.label || w.newWorkspace, picked, p.hosts, dir);
    if (isError(doc)) setRefusal(workspaceProblemText(doc.error, w.errors));
    else p.onCreate(doc);
  };
  return (
    <div data-testid="workspace-new-form" className="flex flex-col gap-2 rounded-md border border-line p-3">
      <div className="flex gap-2">
        <div className="flex-1">
          <Field label={w.name}>
            <input className="field" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} data-autofocus />
          </Field>
        </div>
        <div className="flex-1">
          <Field label={w.remoteDir}>
            <input className="field" value={dir} maxLength={4096} onChange={(e) => setDir(e.target.value)} spellCheck={false} />
          </Field>
        </div>
      </div>
      <span className="text-[12px] font-medium text-fg-2">{w.pickHosts} · {w.picked(order.length)}</span>
      {ssh.length === 0 && <p className="text-fg-3">{w.noSshHosts}</p>}
      <ul className="flex max-h-[180px] flex-col gap-0.5 overflow-y-auto" aria-label={w.pickHosts} data-testid="workspace-hosts"
        {...(refusal ? { "aria-invalid": true, "aria-describedby": "workspace-hosts-error" } : {})}>
        {ssh.map((h) => (
          <li key={h.id}>
            <label className="flex items-center gap-2 rounded px-1.5 py-1 hover:bg-hover">
              <input type="checkbox" data-host={h.label} checked={order.includes(h.id)} onChange={() => toggle(h.id)} />
              <span className="w-5 text-right text-[11px] text-fg-3">{order.includes(h.id) ? order.indexOf(h.id) + 1 : ""}</span>
              <span className="truncate font-medium">{h.label}</span>
              <span className="truncate font-mono text-[11.5px] text-fg-3">{hostAddress(h)}</span>
            </label>
          </li>
        ))}
      </ul>
      {refusal && <p id="workspace-hosts-error" role="alert" className="text-[11.5px] text-rose-fg">{refusal}</p>}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={p.onCancel}>{w.cancel}</Button>
        <Button data-testid="workspace-create" variant="primary" onClick={create}>{w.create}</Button>
      </div>
    </div>
  );
}
