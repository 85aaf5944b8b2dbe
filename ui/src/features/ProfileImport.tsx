import { FileUp } from "lucide-react";
import { useState } from "react";
import * as api from "../api/commands";
import type { ProfileImportPreview } from "../api/records";
import { Button, Modal, Notice } from "../components/ui";
import { errorText } from "../lib/errors";
import { CLOUD_EXPORT_COMMANDS, importTarget } from "../lib/profileImport";
import { useHosts } from "../stores/hosts";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";

// The profile import dialog: choose files, look at what would be saved,
// confirm once. The back end keeps the preview; the token is its handle.
export default function ProfileImport() {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  const [preview, setPreview] = useState<ProfileImportPreview | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const choose = async () => {
    setBusy(true);
    try {
      const next = await api.previewProfileImport();
      // A cancelled dialog changes nothing.
      if (next) {
        setPreview(next);
        setMessage(null);
      }
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!preview?.token) return;
    const token = preview.token;
    setBusy(true);
    try {
      const result = await api.confirmProfileImport(token);
      setPreview(null);
      setMessage(t.profileImport.result(result.imported, result.skipped));
      if (result.imported > 0) await useHosts.getState().reload();
    } catch (e) {
      setPreview(null);
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const ready = preview?.ready ?? 0;
  return (
    <Modal
      title={t.profileImport.title}
      icon={<FileUp size={16} className="text-sky-fg" />}
      onClose={() => setPanel(null)}
      width={640}
      footer={
        <>
          <Button data-testid="import-choose" disabled={busy} onClick={() => void choose()}>
            {busy && !preview ? t.profileImport.reading : t.profileImport.chooseFiles}
          </Button>
          <Button
            data-testid="import-confirm"
            variant="primary"
            disabled={busy || !preview?.token || ready === 0}
            onClick={() => void confirm()}
          >
            {t.profileImport.confirm(ready)}
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-3 text-[12.5px]">
        <p className="text-fg-2">{t.profileImport.intro}</p>
        <div data-testid="import-message">
          <Notice text={message} />
        </div>
        {preview && (
          <>
            <h3 className="text-[12px] font-semibold text-fg-2">{t.profileImport.hostsHeading}</h3>
            <ul data-testid="import-hosts" className="flex flex-col gap-1">
              {preview.hosts.map((h, i) => (
                <li key={i} data-status={h.status} className="flex items-center gap-2 rounded-md border border-line-subtle px-2.5 py-1.5">
                  <span className="min-w-0 flex-1 truncate font-medium text-fg">{h.label}</span>
                  <span className="selectable truncate text-fg-2">{importTarget(h)}</span>
                  {h.proxyJump && <span className="truncate text-fg-3">→ {h.proxyJump}</span>}
                  <span className="text-fg-3">{t.profileImport.formats[h.format]}</span>
                  <span className={h.status === "ready" ? "text-emerald-fg" : h.status === "conflict" ? "text-rose-fg" : "text-fg-3"}>
                    {t.profileImport.statuses[h.status]}
                  </span>
                </li>
              ))}
            </ul>
            {preview.files.length > 0 && (
              <>
                <h3 className="text-[12px] font-semibold text-fg-2">{t.profileImport.filesHeading}</h3>
                <ul data-testid="import-files" className="flex flex-col gap-1">
                  {preview.files.map((f, i) => (
                    <li key={i} className="rounded-md border border-line-subtle px-2.5 py-1.5">
                      <span className="font-medium text-fg">{f.fileName}</span>
                      <span className="ml-2 text-fg-2">{t.profileImport.reasons[f.reason]}</span>
                    </li>
                  ))}
                </ul>
              </>
            )}
            {preview.omitted > 0 && <p className="text-fg-3">{t.profileImport.omitted(preview.omitted)}</p>}
          </>
        )}
        <h3 className="text-[12px] font-semibold text-fg-2">{t.profileImport.cloudHeading}</h3>
        <ul className="flex flex-col gap-1">
          {CLOUD_EXPORT_COMMANDS.map((c) => (
            <li key={c}>
              <code className="selectable block rounded-md bg-elevated px-2.5 py-1 font-mono text-[11.5px] text-fg-2">{c}</code>
            </li>
          ))}
        </ul>
      </div>
    </Modal>
  );
}
