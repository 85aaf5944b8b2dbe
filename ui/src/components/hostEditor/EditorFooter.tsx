import { ShieldOff } from "lucide-react";
import { hasFeature } from "../../lib/buildFeatures";
import { useT } from "../../stores/prefs";
import { Button } from "../ui";
import type { HostEditorModel } from "./useHostEditor";

/** Clear the host key, cancel, and save (and connect), or connect alone for a quick connection. */
export function EditorFooter({ editor: { editing, ssh, quick, saving, closeEditor, submit, setConfirmClear } }: { editor: HostEditorModel }) {
  const t = useT();
  return (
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
  );
}
