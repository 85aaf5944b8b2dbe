import { Button, Modal } from "../../components/ui";
import { displayPath } from "../../lib/files";
import type { ConflictReply } from "../../lib/transferQueue";
import { useT } from "../../stores/prefs";
import { ConflictDialog } from "./ConflictDialog";
import type { Pending } from "./FileSide";
import { NameDialog } from "./NameDialog";
import { PermissionsDialog } from "./PermissionsDialog";
import type { ConflictQuestion } from "./useTransferStarts";

/** The view's questions: a name, a delete to confirm, permissions, a transfer's conflict. */
export function FileDialogs(p: {
  pending: Pending;
  onCancel(): void;
  onName(name: string): void;
  onDelete(): void;
  onChmod(mode: number): void;
  conflict: ConflictQuestion | null;
  onConflict(reply: ConflictReply): void;
}) {
  const t = useT();
  const { pending, conflict } = p;
  return (
    <>
      {pending?.kind === "mkdir" && <NameDialog title={t.files.newFolder} label={t.files.folderName} initial="" onSubmit={p.onName} onCancel={p.onCancel} />}
      {pending?.kind === "rename" && <NameDialog title={t.files.rename} label={t.files.newName} initial={pending.entry.name} onSubmit={p.onName} onCancel={p.onCancel} />}
      {pending?.kind === "delete" && (
        <Modal
          title={t.files.deleteTitle}
          tone="danger"
          onClose={p.onCancel}
          width={460}
          footer={
            <>
              <Button variant="ghost" data-autofocus onClick={p.onCancel}>{t.files.cancel}</Button>
              <Button variant="danger" onClick={p.onDelete} data-testid="confirm-delete">{t.files.delete}</Button>
            </>
          }
        >
          <ul className="selectable mb-3 max-h-40 overflow-auto font-mono text-[12px] text-fg">
            {pending.entries.map((e) => (
              <li key={e.path} className="whitespace-pre-wrap">{displayPath(e.path)}</li>
            ))}
          </ul>
          <p className="text-[12.5px] leading-relaxed text-fg-2">{t.files.deleteWarning}</p>
        </Modal>
      )}
      {pending?.kind === "chmod" && <PermissionsDialog entry={pending.entry} onApply={p.onChmod} onCancel={p.onCancel} />}
      {conflict && (
        // A fresh question starts with "for all" unticked.
        <ConflictDialog key={conflict.id} conflict={conflict.conflict} several={conflict.several} onAnswer={p.onConflict} />
      )}
    </>
  );
}
