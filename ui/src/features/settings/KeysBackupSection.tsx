// Settings: key pairs and encrypted backups.
import { Copy, KeyRound } from "lucide-react";
import { useState } from "react";
import * as api from "../../api/commands";
import type { GeneratedKeyPair } from "../../api/records";
import { Button, copyText, Field, Notice } from "../../components/ui";
import { errorText } from "../../lib/errors";
import { useHosts } from "../../stores/hosts";
import { useT } from "../../stores/prefs";

export function KeysBackupSection() {
  const t = useT();
  const reloadHosts = useHosts((s) => s.reload);
  const [name, setName] = useState("id_ed25519_brackwen");
  const [keyPassphrase, setKeyPassphrase] = useState("");
  const [generating, setGenerating] = useState(false);
  const [pair, setPair] = useState<GeneratedKeyPair | null>(null);
  const [keyMessage, setKeyMessage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const [backupPassphrase, setBackupPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [backupMessage, setBackupMessage] = useState<string | null>(null);

  const generate = async () => {
    setGenerating(true);
    setKeyMessage(null);
    try {
      const result = await api.generateSshKeypair(name, keyPassphrase === "" ? null : keyPassphrase);
      setPair(result);
      setKeyPassphrase("");
      setCopied(false);
    } catch (e) {
      setKeyMessage(errorText(e));
    } finally {
      setGenerating(false);
    }
  };

  // Characters, not UTF-16 units, as the back end counts them.
  const backupReady = [...backupPassphrase].length >= 6 && !busy;
  const runBackup = async (kind: "export" | "restore") => {
    setBusy(true);
    setBackupMessage(null);
    try {
      if (kind === "export") {
        if (await api.exportEncryptedBackup(backupPassphrase)) setBackupMessage(t.clientSettings.exported);
      } else {
        const summary = await api.importEncryptedBackup(backupPassphrase);
        if (summary) {
          await reloadHosts();
          setBackupMessage(t.clientSettings.restored(summary.foldersImported, summary.hostsImported, summary.hostsSkipped));
        }
      }
    } catch (e) {
      setBackupMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-label={t.clientSettings.keysBackup} className="flex flex-col gap-4">
      <h3 className="flex items-center gap-2 text-[13px] font-semibold text-fg">
        <KeyRound size={14} /> {t.clientSettings.keysBackup}
      </h3>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{t.clientSettings.keyGeneration}</h4>
        <Field label={t.clientSettings.keyName} error={keyMessage ?? undefined} errorId="key-name-error">
          <input className="field" data-testid="key-name" value={name} spellCheck={false}
            {...(keyMessage ? { "aria-invalid": true, "aria-describedby": "key-name-error" } : {})}
            onChange={(e) => {
              setName(e.target.value);
              setKeyMessage(null);
            }} />
        </Field>
        <Field label={t.clientSettings.keyPassphrase}>
          <input className="field" data-testid="key-passphrase" type="password" value={keyPassphrase} onChange={(e) => setKeyPassphrase(e.target.value)} />
        </Field>
        <div>
          <Button variant="primary" data-testid="generate-key" disabled={name === "" || generating} onClick={() => void generate()}>
            {generating ? t.clientSettings.generating : t.clientSettings.generate}
          </Button>
        </div>
        {pair && (
          <div className="selectable flex flex-col gap-1 text-[12px]" data-testid="generated-key">
            <div>
              {t.clientSettings.privateKey}: <span className="font-mono">{pair.privateKeyPath}</span>
            </div>
            <div className="flex items-start gap-2">
              <span className="break-all font-mono" data-testid="public-key">{pair.publicKey}</span>
              <Button onClick={() => void copyText(pair.publicKey).then(setCopied)}>
                <Copy size={12} /> {copied ? t.clientSettings.copied : t.clientSettings.copy}
              </Button>
            </div>
          </div>
        )}
      </div>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{t.clientSettings.backup}</h4>
        <Field label={t.clientSettings.backupPassphrase}>
          <input className="field" data-testid="backup-passphrase" type="password" value={backupPassphrase} onChange={(e) => setBackupPassphrase(e.target.value)} />
        </Field>
        <div className="flex gap-2">
          <Button data-testid="export-backup" disabled={!backupReady} onClick={() => void runBackup("export")}>
            {t.clientSettings.exportBackup}
          </Button>
          <Button data-testid="restore-backup" disabled={!backupReady} onClick={() => void runBackup("restore")}>
            {t.clientSettings.restoreBackup}
          </Button>
        </div>
        <Notice text={backupMessage} />
      </div>
    </section>
  );
}
