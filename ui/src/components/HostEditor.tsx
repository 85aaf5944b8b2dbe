import { useMemo, useRef, useState } from "react";
import { FolderOpen, KeyRound, Server, ShieldOff, Zap } from "lucide-react";
import * as api from "../api/commands";
import type { AuthType, HostProtocol } from "../api/records";
import { openFileDialog } from "../platform/bridge";
import {
  buildQuickConfig, buildSavePayload, changeTransport, COLOR_PALETTE, formErrors, initialForm, jumpHostChoices,
  portInput, type CheckedField, type HostForm,
} from "../lib/hostEditor";
import { hasFeature } from "../lib/buildFeatures";
import { folderPath } from "../lib/hosts";
import { errorText } from "../lib/errors";
import { useHosts } from "../stores/hosts";
import { useT } from "../stores/prefs";
import { useUi, type EditorRequest } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { Button, ConfirmDialog, Field, Modal, Segmented } from "./ui";
import { Listbox } from "./Listbox";

type JumpMode = "off" | "saved" | "typed";

export function HostEditor({ request }: { request: EditorRequest }) {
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

  const ssh = form.protocol === "ssh";
  const title = quick ? t.modal.quickConnect : editing ? t.modal.editHost : t.modal.newHost;

  return (
    <>
    <Modal
      title={title}
      icon={quick ? <Zap size={16} className="text-accent" /> : <Server size={16} className="text-accent" />}
      onClose={saving ? null : closeEditor}
      width={560}
      footer={
        <>
          {editing && ssh && (
            <Button variant="ghost" className="mr-auto" onClick={() => setConfirmClear(true)} disabled={saving}>
              <ShieldOff size={14} />
              {t.modal.clearFingerprint}
            </Button>
          )}
          <Button variant="ghost" onClick={closeEditor} disabled={saving}>
            {t.modal.cancel}
          </Button>
          {quick ? (
            <Button variant="primary" onClick={() => void submit(true)}>
              {t.modal.connect}
            </Button>
          ) : (
            <>
              <Button onClick={() => void submit(false)} disabled={saving}>
                {saving ? t.modal.saving : t.modal.save}
              </Button>
              {(ssh || hasFeature("ftp")) && (
                <Button variant="primary" onClick={() => void submit(true)} disabled={saving}>
                  {t.modal.saveConnect}
                </Button>
              )}
            </>
          )}
        </>
      }
    >
      <form
        ref={formRef}
        noValidate
        className="grid grid-cols-6 gap-x-3 gap-y-3.5"
        onSubmit={(e) => {
          e.preventDefault();
          void submit(quick);
        }}
      >
        <div className="col-span-6 flex items-center gap-3">
          <Segmented<HostProtocol>
            value={form.protocol}
            onChange={(p) => setForm((f) => changeTransport(f, p, p === "ftps" ? f.ftpsImplicit : false))}
            options={[
              { value: "ssh", label: "SSH" },
              // A host that is already FTP stays editable; new ones wait until this build has FTP.
              { value: "ftp", label: "FTP", disabled: !hasFeature("ftp") && form.protocol !== "ftp", hint: t.chrome.comingLater },
              { value: "ftps", label: "FTPS", disabled: !hasFeature("ftp") && form.protocol !== "ftps", hint: t.chrome.comingLater },
            ]}
          />
          {form.protocol === "ftps" && (
            <label className="flex items-center gap-2 text-[12px] text-fg-2">
              <input type="checkbox" checked={form.ftpsImplicit} onChange={(e) => setForm((f) => changeTransport(f, "ftps", e.target.checked))} />
              {t.modal.implicitTls}
            </label>
          )}
        </div>
        {!quick && (
          <div className="col-span-3">
            <Field label={t.modal.label}>
              <input className="field" value={form.label} placeholder={form.host} onChange={(e) => set({ label: e.target.value })} data-autofocus />
            </Field>
          </div>
        )}
        {!quick && (
          <div className="col-span-3">
            <Field label={t.modal.folder}>
              <Listbox
                testId="host-folder"
                value={form.folderId ?? ""}
                onChange={(v) => set({ folderId: v || null })}
                options={[{ value: "", label: t.modal.noFolder }, ...folders.map((f) => ({ value: f.id, label: folderPath(f.id, folders) }))]}
              />
            </Field>
          </div>
        )}
        <div className="col-span-4">
          <Field label={t.modal.host} {...fieldError("host")}>
            <input className="field" value={form.host} onChange={(e) => set({ host: e.target.value })} spellCheck={false} {...invalid("host")} {...(quick ? { "data-autofocus": true } : {})} />
          </Field>
        </div>
        <div className="col-span-2">
          <Field label={t.modal.port} {...fieldError("port")}>
            <input className="field" inputMode="numeric" pattern="[0-9]*" maxLength={5} value={form.port} onChange={(e) => set({ port: portInput(e.target.value) })} {...invalid("port")} />
          </Field>
        </div>
        <div className="col-span-6">
          <Field label={t.modal.username} {...fieldError("username")}>
            <input className="field" value={form.username} onChange={(e) => set({ username: e.target.value })} spellCheck={false} autoComplete="off" {...invalid("username")} />
          </Field>
        </div>
        {ssh && (
          <div className="col-span-6">
            <Field label={t.modal.auth}>
              <Segmented<AuthType>
                value={form.authType}
                onChange={(authType) => set({ authType })}
                options={[
                  { value: "password", label: t.modal.authPassword },
                  { value: "key", label: t.modal.authKey },
                  { value: "agent", label: t.modal.authAgent },
                  { value: "interactive", label: t.modal.authInteractive },
                ]}
              />
            </Field>
          </div>
        )}
        {(form.authType === "password" || !ssh) && (
          <div className="col-span-6">
            <Field label={t.modal.password} hint={editing?.hasPassword ? t.modal.passwordSaved : undefined}>
              <input className="field" type="password" autoComplete="new-password" value={form.password} onChange={(e) => set({ password: e.target.value })} />
            </Field>
            {editing?.hasPassword && !quick && (
              <label className="mt-1.5 flex items-center gap-2 text-[12px] text-fg-2">
                <input type="checkbox" checked={form.clearPassword} onChange={(e) => set({ clearPassword: e.target.checked })} />
                {t.modal.removePassword}
              </label>
            )}
          </div>
        )}
        {ssh && form.authType === "key" && (
          <>
            <div className="col-span-6">
              <Field label={t.modal.privateKey}>
                <div className="flex gap-2">
                  <input className="field font-mono text-[12px]" value={form.privateKeyPath} onChange={(e) => set({ privateKeyPath: e.target.value })} spellCheck={false} />
                  <Button onClick={() => void browseKey()}>
                    <FolderOpen size={14} />
                    {t.modal.browse}
                  </Button>
                </div>
              </Field>
            </div>
            <div className="col-span-6">
              <Field label={t.modal.passphrase} hint={editing?.hasPassphrase ? t.modal.passphraseSaved : undefined}>
                <input className="field" type="password" autoComplete="new-password" value={form.passphrase} onChange={(e) => set({ passphrase: e.target.value })} />
              </Field>
              {editing?.hasPassphrase && (
                <label className="mt-1.5 flex items-center gap-2 text-[12px] text-fg-2">
                  <input type="checkbox" checked={form.clearPassphrase} onChange={(e) => set({ clearPassphrase: e.target.checked })} />
                  {t.modal.clearPassphrase}
                </label>
              )}
            </div>
          </>
        )}
        {ssh && !quick && (
          <div className="col-span-6">
            <Field label={t.modal.jumpHost} {...fieldError("proxyJump")}>
              <div className="flex flex-col gap-2">
                <Segmented<JumpMode>
                  value={jumpMode}
                  onChange={(m) => {
                    setJumpMode(m);
                    set({ jumpEnabled: m !== "off", proxyJump: m === "saved" ? labels[0] ?? "" : m === "typed" ? form.proxyJump : "" });
                  }}
                  options={[
                    { value: "off", label: t.modal.jumpOff },
                    { value: "saved", label: t.modal.jumpSaved, disabled: choices.length === 0, hint: t.modal.jumpSavedNone },
                    { value: "typed", label: t.modal.jumpTyped },
                  ]}
                />
                {choices.length === 0 && <span className="text-[11px] text-fg-3" data-testid="jump-saved-none">{t.modal.jumpSavedNone}</span>}
                {jumpMode === "saved" && labels.length > 0 && (
                  <Listbox
                    testId="jump-saved"
                    label={t.modal.jumpSaved}
                    value={form.proxyJump}
                    onChange={(v) => set({ proxyJump: v })}
                    options={labels.map((l) => ({ value: l, label: l }))}
                    invalid={!!fieldErrors.proxyJump}
                    describedBy={fieldErrors.proxyJump ? "host-editor-proxyJump-error" : undefined}
                  />
                )}
                {jumpMode === "saved" && refused.length > 0 && (
                  <div className="flex flex-col gap-1" data-testid="jump-unpickable">
                    <span className="text-[11px] text-fg-3">{t.modal.jumpUnpickable}</span>
                    {refused.map((c) => (
                      <div key={c.id} className="flex items-center gap-2 rounded-md border border-line-subtle px-2 py-1 text-[12px]" data-jump-refused={c.id}>
                        <span className="min-w-0 flex-1">
                          <span className="block truncate text-fg-3">{c.label}</span>
                          <span className="block text-[11px] text-fg-3">{t.modal.jumpRefusal[c.refusal!]}</span>
                        </span>
                        <Button className="!px-2 !py-0.5 text-[11.5px]" onClick={() => {
                          setJumpMode("typed");
                          set({ jumpEnabled: true, proxyJump: c.route });
                        }}>{t.modal.jumpUseAddress}</Button>
                      </div>
                    ))}
                  </div>
                )}
                {jumpMode === "typed" && (
                  <input
                    className="field font-mono text-[12px]"
                    value={form.proxyJump}
                    placeholder={t.modal.jumpRoutePlaceholder}
                    onChange={(e) => set({ proxyJump: e.target.value })}
                    spellCheck={false}
                    {...invalid("proxyJump")}
                  />
                )}
              </div>
            </Field>
          </div>
        )}
        {!quick && (
          <div className="col-span-4">
            <Field label={t.modal.remoteDir}>
              <input className="field font-mono text-[12px]" value={form.defaultRemoteDir} placeholder="/" onChange={(e) => set({ defaultRemoteDir: e.target.value })} spellCheck={false} />
            </Field>
          </div>
        )}
        {!quick && (
          <div className="col-span-2">
            <Field label={t.modal.color}>
              <div className="flex h-[34px] items-center gap-1.5">
                {(COLOR_PALETTE.includes(form.colorTag) ? COLOR_PALETTE : [form.colorTag, ...COLOR_PALETTE]).map((c) => (
                  <button
                    key={c}
                    type="button"
                    aria-label={c}
                    onClick={() => set({ colorTag: c })}
                    className={`h-5 w-5 rounded-full ${form.colorTag === c ? "ring-2 ring-fg ring-offset-2 ring-offset-[var(--qorv-bg-modal)]" : ""}`}
                    style={{ background: c }}
                  />
                ))}
              </div>
            </Field>
          </div>
        )}
        <button type="submit" hidden />
      </form>
      {info && <div className="mt-4 flex items-center gap-2 text-[12px] text-emerald-fg"><KeyRound size={13} />{info}</div>}
      {error && (
        <div ref={errorRef} tabIndex={-1} role="alert" className="selectable mt-4 rounded-lg border border-rose-line bg-rose-soft px-3 py-2 text-[12.5px] text-rose-fg outline-none">
          {error}
        </div>
      )}
    </Modal>
    {confirmClear && (
      <ConfirmDialog
        title={t.modal.clearFingerprint}
        message={t.modal.clearFingerprintConfirm}
        confirmLabel={t.modal.clearFingerprintAction}
        cancelLabel={t.modal.cancel}
        tone="danger"
        onConfirm={() => void clearFingerprint()}
        onCancel={() => setConfirmClear(false)}
      />
    )}
    </>
  );
}
