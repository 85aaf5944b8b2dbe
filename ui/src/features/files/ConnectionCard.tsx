import { useState } from "react";
import { KeyRound, ShieldAlert } from "lucide-react";
import { Button } from "../../components/ui";
import { parseHostKeyChallenge } from "../../lib/paneConnection";
import { errorText } from "../../lib/errors";
import { useT } from "../../stores/prefs";
import { trustHostKey } from "../../stores/fileConnections";

export function ConnectionCard({ status, error, onRetry }: { status: string; error: string | null; onRetry: () => void }) {
  const t = useT();
  const [trustError, setTrustError] = useState<string | null>(null);
  if (status !== "error") {
    return (
      <div className="flex flex-1 items-center justify-center rounded-lg border border-line-subtle bg-pane text-[13px] text-fg-3" data-testid="files-connecting">
        {t.files.connecting}
      </div>
    );
  }
  const challenge = error ? parseHostKeyChallenge(error) : null;
  if (challenge) {
    const mismatch = challenge.status === "mismatch";
    const trust = () => {
      setTrustError(null);
      // The trust connects this view again, and every other view asking about the key.
      trustHostKey(challenge).catch((e: unknown) => setTrustError(errorText(e)));
    };
    return (
      <div className="flex flex-1 items-center justify-center rounded-lg border border-line-subtle bg-pane p-6">
        <div className={`max-w-md rounded-lg border p-4 ${mismatch ? "border-rose-line bg-rose-soft" : "border-amber-line bg-amber-soft"}`} data-testid="host-key-card">
          <div className="mb-2 flex items-center gap-2 text-[13px] font-semibold text-fg">
            {mismatch ? <ShieldAlert size={15} /> : <KeyRound size={15} />}
            {mismatch ? t.files.mismatchTitle : t.files.unknownKeyTitle}
          </div>
          <p className="mb-2 text-[12px] text-fg-2">{mismatch ? t.files.mismatchText(challenge.hostPort) : t.files.unknownKeyText(challenge.hostPort)}</p>
          <div className="selectable mb-3 break-all font-mono text-[11.5px] text-fg">
            {t.files.fingerprint}: {challenge.algorithm} {challenge.fingerprint}
          </div>
          {trustError && <p role="alert" className="mb-2 text-[12px] text-rose-fg">{trustError}</p>}
          <Button variant="primary" onClick={trust}>{t.files.trustConnect}</Button>
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 rounded-lg border border-line-subtle bg-pane p-6 text-center">
      <p role="alert" className="selectable max-w-md text-[12.5px] text-rose-fg">{error || t.files.connectFailed}</p>
      <Button onClick={onRetry}>{t.files.retry}</Button>
    </div>
  );
}
