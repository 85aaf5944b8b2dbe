import { useT } from "../../stores/prefs";
import { Modal } from "../ui";

/** A host's launch link to copy by hand, where the clipboard refused it. */
export function LaunchLinkDialog({ link, onClose }: { link: string; onClose: () => void }) {
  const t = useT();
  return (
    <Modal title={t.sidebar.copyLink} onClose={onClose}>
      <p className="mb-2 text-[12px] text-fg-2">{t.sidebar.copyLinkTitle}</p>
      <input readOnly autoFocus value={link} onFocus={(e) => e.currentTarget.select()} className="field font-mono text-[12px]" />
    </Modal>
  );
}
