import { FolderOpen } from "lucide-react";
import type { AuthType } from "../../api/records";
import { useT } from "../../stores/prefs";
import { Button, Field, Segmented } from "../ui";
import type { HostEditorModel } from "./useHostEditor";

/** How the host is signed in to: the method (SSH only), the password, or the key and its passphrase. */
export function AuthFields({ editor: { form, set, ssh, editing, quick, browseKey } }: { editor: HostEditorModel }) {
  const t = useT();
  return (
    <>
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
    </>
  );
}
