import { KeyRound, Server, Zap } from "lucide-react";
import { folderPath } from "../../lib/hosts";
import { portInput } from "../../lib/hostEditor";
import { useT } from "../../stores/prefs";
import type { EditorRequest } from "../../stores/ui";
import { ConfirmDialog, Field, Modal } from "../ui";
import { Listbox } from "../Listbox";
import { AuthFields } from "./AuthFields";
import { ColorField } from "./ColorField";
import { EditorFooter } from "./EditorFooter";
import { JumpHostField } from "./JumpHostField";
import { TransportField } from "./TransportField";
import { useHostEditor } from "./useHostEditor";

export function HostEditor({ request }: { request: EditorRequest }) {
  const t = useT();
  const e = useHostEditor(request);
  const { form, set, quick, ssh, folders, invalid, fieldError } = e;
  const title = quick ? t.modal.quickConnect : e.editing ? t.modal.editHost : t.modal.newHost;

  return (
    <>
    <Modal
      title={title}
      icon={quick ? <Zap size={16} className="text-accent" /> : <Server size={16} className="text-accent" />}
      onClose={e.saving ? null : e.closeEditor}
      width={560}
      footer={<EditorFooter editor={e} />}
    >
      <form
        ref={e.formRef}
        noValidate
        className="grid grid-cols-6 gap-x-3 gap-y-3.5"
        onSubmit={(ev) => {
          ev.preventDefault();
          void e.submit(quick);
        }}
      >
        <TransportField editor={e} />
        {!quick && (
          <div className="col-span-3">
            <Field label={t.modal.label}>
              <input className="field" value={form.label} placeholder={form.host} onChange={(ev) => set({ label: ev.target.value })} data-autofocus />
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
            <input className="field" value={form.host} onChange={(ev) => set({ host: ev.target.value })} spellCheck={false} {...invalid("host")} {...(quick ? { "data-autofocus": true } : {})} />
          </Field>
        </div>
        <div className="col-span-2">
          <Field label={t.modal.port} {...fieldError("port")}>
            <input className="field" inputMode="numeric" pattern="[0-9]*" maxLength={5} value={form.port} onChange={(ev) => set({ port: portInput(ev.target.value) })} {...invalid("port")} />
          </Field>
        </div>
        <div className="col-span-6">
          <Field label={t.modal.username} {...fieldError("username")}>
            <input className="field" value={form.username} onChange={(ev) => set({ username: ev.target.value })} spellCheck={false} autoComplete="off" {...invalid("username")} />
          </Field>
        </div>
        <AuthFields editor={e} />
        {ssh && !quick && <JumpHostField editor={e} />}
        {!quick && (
          <div className="col-span-4">
            <Field label={t.modal.remoteDir}>
              <input className="field font-mono text-[12px]" value={form.defaultRemoteDir} placeholder="/" onChange={(ev) => set({ defaultRemoteDir: ev.target.value })} spellCheck={false} />
            </Field>
          </div>
        )}
        {!quick && <ColorField editor={e} />}
        <button type="submit" hidden />
      </form>
      {e.info && <div className="mt-4 flex items-center gap-2 text-[12px] text-emerald-fg"><KeyRound size={13} />{e.info}</div>}
      {e.error && (
        <div ref={e.errorRef} tabIndex={-1} role="alert" className="selectable mt-4 rounded-lg border border-rose-line bg-rose-soft px-3 py-2 text-[12.5px] text-rose-fg outline-none">
          {e.error}
        </div>
      )}
    </Modal>
    {e.confirmClear && (
      <ConfirmDialog
        title={t.modal.clearFingerprint}
        message={t.modal.clearFingerprintConfirm}
        confirmLabel={t.modal.clearFingerprintAction}
        cancelLabel={t.modal.cancel}
        tone="danger"
        onConfirm={() => void e.clearFingerprint()}
        onCancel={() => e.setConfirmClear(false)}
      />
    )}
    </>
  );
}
