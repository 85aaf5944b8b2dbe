// Settings: the files view and transfers.
import { FolderOpen, Monitor } from "lucide-react";
import { useState } from "react";
import { Button, Notice } from "../../components/ui";
import { errorText } from "../../lib/errors";
import { openFileDialog } from "../../platform/bridge";
import { usePrefs, useT } from "../../stores/prefs";
import { Heading, Toggle } from "./controls";

export function FilesSection() {
  const t = useT();
  const s = t.clientSettings;
  const prefs = usePrefs((x) => x.prefs);
  const setPrefs = usePrefs((x) => x.setPrefs);
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const picked = await openFileDialog({ title: s.chooseFolder, directory: true, multiple: false, defaultPath: prefs.localFolder || undefined });
      const path = Array.isArray(picked) ? picked[0] : picked;
      // A cancelled dialog answers null and changes nothing.
      if (typeof path === "string" && path !== "" && path.length <= 4096 && !path.includes("\u0000")) setPrefs({ localFolder: path });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section aria-label={s.sections.files} className="flex flex-col gap-4">
      <Heading>{s.sections.files}</Heading>
      <div className="flex flex-col gap-2">
        <span className="text-[12px] font-medium text-fg-2">{s.localFolder}</span>
        <div className="flex items-center gap-2">
          <span data-testid="local-folder" className="selectable min-w-0 flex-1 truncate rounded-md border border-line bg-input px-2.5 py-1.5 font-mono text-[12px] text-fg-2">
            {prefs.localFolder || s.homeFolder}
          </span>
          <Button data-testid="choose-folder" onClick={() => void choose()}>
            <FolderOpen size={13} /> {s.chooseFolder}
          </Button>
          <Button data-testid="use-home" disabled={prefs.localFolder === ""} onClick={() => setPrefs({ localFolder: "" })}>
            <Monitor size={13} /> {s.useHome}
          </Button>
        </div>
        <Notice text={error} />
      </div>
      <div className="flex flex-col">
        <Toggle id="show-hidden" label={s.showHidden} checked={prefs.showHiddenFiles} onChange={(v) => setPrefs({ showHiddenFiles: v })} />
        <Toggle id="open-transfers" label={s.openTransfers} checked={prefs.openTransferQueue} onChange={(v) => setPrefs({ openTransferQueue: v })} />
      </div>
    </section>
  );
}
