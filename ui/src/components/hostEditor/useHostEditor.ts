import { useMemo, useRef, useState } from "react";
import * as api from "../../api/commands";
import { openFileDialog } from "../../platform/bridge";
import {
  buildQuickConfig, buildSavePayload, formErrors, initialForm, jumpHostChoices, type CheckedField, type HostForm, type JumpChoice,
} from "../../lib/hostEditor";
import { errorText } from "../../lib/errors";
import { useHosts } from "../../stores/hosts";
import { useT } from "../../stores/prefs";
import { useUi, type EditorRequest } from "../../stores/ui";
import { useWorkspace } from "../../stores/workspace";

export type JumpMode = "off" | "saved" | "typed";

export type HostEditorModel = ReturnType<typeof useHostEditor>;

/** The editor's form, its checks, and saving, connecting and clearing the host key. */
export function useHostEditor(request: EditorRequest) {
  const t = useT();
  const hosts = useHosts((s) => s.hosts);
  const folders = useHosts((s) => s.folders);
  const upsert = useHosts((s) => s.upsert);
  const closeEditor = useUi((s) => s.closeEditor);
  const editing = request.mode === "edit" ? request.host : null;
  const quick = request.mode === "quick";
  const [form, setForm] = useState<HostForm>(() => initialForm(editing, request.profile, request.folderId));
  const choices = useMemo(() => jumpHostChoices(hosts, editing?.id ?? null), [hosts, editing]);
  const labels = useMemo(() => choices.filter((c) => c.refusal === null).map((c) => c.label), [choices]);
  const refused = choices.filter((c) => c.refusal !== null);
  const [jumpMode, setJumpMode] = useState<JumpMode>(() =>
    !form.jumpEnabled ? "off" : labels.includes(form.proxyJump.trim()) ? "saved" : "typed",
  );
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  // Field checks show once the user tried to save, then follow the typing.
  const [checked, setChecked] = useState(false);
  const errorRef = useRef<HTMLDivElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const fieldErrors = checked ? formErrors(form, !quick) : {};

  const set = (patch: Partial<HostForm>) => setForm((f) => ({ ...f, ...patch }));
  const fail = (text: string) => {
    setError(text);
    requestAnimationFrame(() => errorRef.current?.focus());
  };
  /** Props of a checked input: marked invalid and described by its error. */
  const invalid = (field: CheckedField) =>
    fieldErrors[field] ? { "aria-invalid": true as const, "aria-describedby": `host-editor-${field}-error` } : {};
  const fieldError = (field: CheckedField) => {
    const key = fieldErrors[field];
    return key ? { error: t.modal.errors[key], errorId: `host-editor-${field}-error` } : {};
  };

  const chooseJumpMode = (m: JumpMode) => {
    setJumpMode(m);
    set({ jumpEnabled: m !== "off", proxyJump: m === "saved" ? labels[0] ?? "" : m === "typed" ? form.proxyJump : "" });
  };
  /** A host that cannot be picked is still reached by its address, typed as a route. */
  const jumpByAddress = (c: JumpChoice) => {
    setJumpMode("typed");
    set({ jumpEnabled: true, proxyJump: c.route });
  };

  const submit = async (connect: boolean) => {
    const errors = formErrors(form, !quick);
    if (Object.keys(errors).length > 0) {
      setChecked(true);
      setError(null);
      // Focus goes to the first field in error, after it is marked.
      requestAnimationFrame(() => formRef.current?.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus());
      return;
    }
    const ws = useWorkspace.getState();
    if (quick) {
      closeEditor();
      ws.openQuick(buildQuickConfig(form));
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const saved = await api.saveHost(buildSavePayload(form, editing, folders));
      upsert(saved);
      closeEditor();
      if (connect) ws.openHost(saved);
    } catch (e) {
      fail(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const browseKey = async () => {
    try {
      const picked = await openFileDialog({ title: t.modal.selectKey, multiple: false });
      if (typeof picked === "string") set({ privateKeyPath: picked });
    } catch (e) {
      fail(errorText(e));
    }
  };

  const clearFingerprint = async () => {
    setConfirmClear(false);
    if (!editing) return;
    try {
      await api.removeTrustedHostKey(`${editing.host}:${editing.port}`);
      setInfo(t.modal.fingerprintCleared);
    } catch (e) {
      fail(errorText(e));
    }
  };

  return {
    folders, editing, quick, form, setForm, set, choices, labels, refused, jumpMode, chooseJumpMode, jumpByAddress,
    saving, error, info, confirmClear, setConfirmClear, errorRef, formRef, fieldErrors, invalid, fieldError,
    closeEditor, submit, browseKey, clearFingerprint, ssh: form.protocol === "ssh",
  };
}
