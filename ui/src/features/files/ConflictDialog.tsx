import { useState } from "react";
import { Button, Modal } from "../../components/ui";
import type { Conflict } from "../../lib/files";
import type { ConflictReply } from "../../lib/transferQueue";
import { useT } from "../../stores/prefs";

/** "Destination File Exists": the answer for this file, or for the batch's remaining conflicts too. */
export function ConflictDialog(p: { conflict: Conflict; several: boolean; onAnswer: (reply: ConflictReply) => void }) {
  const t = useT();
  const [toAll, setToAll] = useState(false);
  const answer = (a: ConflictReply["answer"]) => p.onAnswer({ answer: a, toAll: p.several && toAll });
  return (
    <Modal
      title={t.files.conflictTitle}
      onClose={() => answer(null)}
      width={440}
      footer={
        <>
          <Button variant="ghost" data-autofocus onClick={() => answer(null)}>{t.files.cancel}</Button>
          <Button onClick={() => answer("keepBoth")} data-testid="keep-both">{t.files.keepBoth}</Button>
          {p.conflict.canOverwrite && (
            <Button variant="danger" onClick={() => answer("overwrite")} data-testid="overwrite">{t.files.overwrite}</Button>
          )}
        </>
      }
    >
      <p className="text-[12.5px] text-fg-2">{t.files.conflictText(p.conflict.name)}</p>
      {p.several && (
        <label className="mt-3 flex items-center gap-2 text-[12px] text-fg-2">
          <input type="checkbox" checked={toAll} onChange={(e) => setToAll(e.target.checked)} data-testid="conflict-to-all" />
          {t.files.applyToAll}
        </label>
      )}
    </Modal>
  );
}
