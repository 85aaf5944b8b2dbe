// The settings dialog: terminal, connection, appearance, files and keys. Every
// change applies at once and is stored; the SSH timers live in the back end.
import { FolderOpen, KeyRound, Palette as PaletteIcon, Plug, Settings, SquareTerminal } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Modal } from "../components/ui";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { AppearanceSection } from "./settings/AppearanceSection";
import { ConnectionSection, useSshTimers } from "./settings/ConnectionSection";
import { FilesSection } from "./settings/FilesSection";
import { KeysBackupSection } from "./settings/KeysBackupSection";
import { TerminalSection } from "./settings/TerminalSection";

export type SettingsSection = "terminal" | "connection" | "appearance" | "files" | "keysBackup";

const SECTION_ICONS: Record<SettingsSection, ReactNode> = {
  terminal: <SquareTerminal size={14} />,
  connection: <Plug size={14} />,
  appearance: <PaletteIcon size={14} />,
  files: <FolderOpen size={14} />,
  keysBackup: <KeyRound size={14} />,
};

export default function AppearanceSettings({ initialSection = "terminal" }: { initialSection?: SettingsSection }) {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  const [section, setSection] = useState<SettingsSection>(initialSection);
  // Kept here, so coming back to the section does not fetch the timers again.
  const timers = useSshTimers();
  return (
    <Modal title={t.clientSettings.title} icon={<Settings size={15} className="text-fg-3" />} onClose={() => setPanel(null)} width={780}>
      <div className="flex min-h-[460px] gap-5">
        <nav aria-label={t.clientSettings.title} className="flex w-40 shrink-0 flex-col gap-0.5">
          {(Object.keys(SECTION_ICONS) as SettingsSection[]).map((id) => (
            <button
              key={id}
              type="button"
              data-testid={`section-${id}`}
              aria-current={section === id ? "page" : undefined}
              onClick={() => setSection(id)}
              className={`flex items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[12.5px] ${section === id ? "bg-active text-fg" : "text-fg-3 hover:bg-hover hover:text-fg-2"}`}
            >
              {SECTION_ICONS[id]} {t.clientSettings.sections[id]}
            </button>
          ))}
        </nav>
        <div className="min-w-0 flex-1">
          {section === "terminal" && <TerminalSection />}
          {section === "connection" && <ConnectionSection timers={timers} />}
          {section === "appearance" && <AppearanceSection />}
          {section === "files" && <FilesSection />}
          {section === "keysBackup" && <KeysBackupSection />}
        </div>
      </div>
    </Modal>
  );
}
