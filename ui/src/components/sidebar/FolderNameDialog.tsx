import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import { useT } from "../../stores/prefs";
import { Button, Modal } from "../ui";

/** A folder name to ask for, and what to do with it. */
export type NameDialog = { title: string; initial: string; submit: (name: string) => Promise<void> };

export function FolderNameDialog({ dialog, onDone, onError }: { dialog: NameDialog; onDone: () => void; onError: (t: string) => void }) {
  const t = useT();
  const [name, setName] = useState(dialog.initial);
  const [busy, setBusy] = useState(false);
  const [empty, setEmpty] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);
  const submit = async () => {
    const trimmed = name.trim();
    // Said, not taken as a cancel: Cancel and Escape are there for that.
    if (!trimmed) {
      setEmpty(true);
      return;
    }
    setBusy(true);
    try {
      await dialog.submit(trimmed);
    } catch (e) {
      onError(errorText(e));
    }
    onDone();
  };
  return (
    <Modal
      title={dialog.title}
      onClose={busy ? null : onDone}
      width={380}
      footer={
        <>
          <Button variant="ghost" onClick={onDone} disabled={busy}>{t.modal.cancel}</Button>
          <Button variant="primary" onClick={() => void submit()} disabled={busy}>{t.modal.save}</Button>
        </>
      }
    >
      <input
        ref={input}
        data-autofocus
        className="field"
        placeholder={t.sidebar.folderName}
        value={name}
        aria-invalid={empty || undefined}
        aria-describedby={empty ? "folder-name-error" : undefined}
        onChange={(e) => {
          setName(e.target.value);
          setEmpty(false);
        }}
        onKeyDown={(e) => e.key === "Enter" && void submit()}
      />
      {empty && <span id="folder-name-error" role="alert" className="mt-1 block text-[11.5px] text-rose-fg">{t.files.nameRequired}</span>}
    </Modal>
  );
}
