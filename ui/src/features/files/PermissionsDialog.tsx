import { useState } from "react";
import type { FileEntry } from "../../api/records";
import { Button, Modal } from "../../components/ui";
import { modeText, parseModeText, parsePermissions } from "../../lib/files";
import { useT } from "../../stores/prefs";

const CLASSES = ["owner", "group", "others"] as const;
const RIGHTS = ["read", "write", "execute"] as const;

export function PermissionsDialog({ entry, onApply, onCancel }: { entry: FileEntry; onApply: (mode: number) => void; onCancel: () => void }) {
  const t = useT();
  const [mode, setMode] = useState(() => parsePermissions(entry.permissions));
  const [octal, setOctal] = useState(() => modeText(parsePermissions(entry.permissions)));
  const setBits = (m: number) => {
    setMode(m);
    setOctal(modeText(m));
  };
  return (
    <Modal
      title={`${t.files.permissions} · ${entry.name}`}
      onClose={onCancel}
      width={380}
      footer={
        <>
          <Button variant="ghost" onClick={onCancel}>{t.files.cancel}</Button>
          <Button variant="primary" onClick={() => onApply(mode)} data-testid="apply-chmod">{t.files.chmod(modeText(mode))}</Button>
        </>
      }
    >
      <table className="mb-3 w-full text-[12px] text-fg-2">
        <thead>
          <tr>
            <th />
            {RIGHTS.map((r) => (
              <th key={r} className="font-medium">{t.files[r]}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {CLASSES.map((c, ci) => (
            <tr key={c}>
              <td className="py-1">{t.files[c]}</td>
              {RIGHTS.map((r, ri) => {
                const bit = 0o400 >> (ci * 3 + ri);
                return (
                  <td key={r} className="text-center">
                    <input
                      type="checkbox"
                      aria-label={`${t.files[c]} ${t.files[r]}`}
                      data-testid={`perm-${c}-${r}`}
                      checked={(mode & bit) !== 0}
                      onChange={(e) => setBits(e.target.checked ? mode | bit : mode & ~bit)}
                    />
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <label className="flex items-center gap-2 text-[12px] text-fg-2">
        {t.files.octal}
        <input
          data-testid="perm-octal"
          value={octal}
          maxLength={3}
          onChange={(e) => {
            setOctal(e.target.value);
            const m = parseModeText(e.target.value);
            if (m !== null) setMode(m);
          }}
          className="h-7 w-16 rounded-md border border-line bg-input px-2 font-mono text-[13px] text-fg"
        />
      </label>
    </Modal>
  );
}
