import { useEffect, useMemo, useRef, useState } from "react";
import { Folder, Search, SquareTerminal, Zap } from "lucide-react";
import { linuxCommandsQuery, paletteEntries, type ActionDef, type PaletteEntry } from "../lib/palette";
import { leaves } from "../lib/paneTree";
import { useHosts } from "../stores/hosts";
import { useT } from "../stores/prefs";
import { useShownDialog, useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { hasFeature } from "../lib/buildFeatures";
import { inStrip } from "../lib/tabDocking";

export function SearchPalette({ onClose }: { onClose: () => void }) {
  const t = useT();
  const hosts = useHosts((s) => s.hosts);
  const folders = useHosts((s) => s.folders);
  const search = useHosts((s) => s.search);
  const setSearch = useHosts((s) => s.setSearch);
  const allTabs = useWorkspace((s) => s.tabs);
  const tabs = useMemo(() => allTabs.filter(inStrip), [allTabs]);
  const openEditor = useUi((s) => s.openEditor);
  const [sel, setSel] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  useShownDialog("dialog");

  const actions: ActionDef[] = useMemo(
    () => [
      { id: "newLocal", label: t.palette.newLocal, keywords: ["local", "shell", "terminal"], available: hasFeature("localShells") },
      { id: "quickConnect", label: t.palette.quickConnect, keywords: ["ssh", "connect"] },
      { id: "newHost", label: t.palette.newHost, keywords: ["add", "server"] },
      { id: "linuxCommands", label: t.palette.linuxCommands, keywords: ["linux", "commands", "cheatsheet"], available: hasFeature("linuxCommands") },
      { id: "importProfiles", label: t.palette.importProfiles, keywords: ["import", "putty", "xshell", "aws", "azure", "digitalocean", "cloud"], available: hasFeature("importProfiles") },
      { id: "settings", label: t.palette.settings, keywords: ["settings", "preferences", "theme", "font"], available: hasFeature("settings") },
      { id: "toggleSync", label: t.palette.toggleSync, keywords: ["broadcast", "sync"] },
    ],
    [t],
  );
  const hasTerminals = tabs.some((x) => leaves(x.splitTree).length > 0);
  const entries = useMemo(
    () => paletteEntries({ query: search, tabs, hosts, folders, actions, hasTerminals }),
    [search, tabs, hosts, folders, actions, hasTerminals],
  );

  useEffect(() => setSel(0), [search]);
  useEffect(() => {
    const down = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    window.addEventListener("mousedown", down, true);
    return () => window.removeEventListener("mousedown", down, true);
  }, [onClose]);

  const choose = (e: PaletteEntry, files = false) => {
    if (e.kind === "action" && !e.available) return;
    const ws = useWorkspace.getState();
    onClose();
    if (e.kind === "tab") ws.setActiveTab(e.id);
    else if (e.kind === "host") {
      // An FTP or FTPS host has only its files to open.
      if (files || e.host.protocol !== "ssh") {
        if (hasFeature(e.host.protocol === "ssh" ? "files" : "ftp")) ws.openHost(e.host, "files");
      } else ws.openHost(e.host);
    } else if (e.id === "newLocal") ws.openLocal();
    else if (e.id === "quickConnect") openEditor({ mode: "quick", host: null, profile: null, folderId: null });
    else if (e.id === "newHost") openEditor({ mode: "new", host: null, profile: null, folderId: null });
    else if (e.id === "toggleSync") ws.setBroadcast(!ws.broadcastEnabled);
    else if (e.id === "settings") useUi.getState().setPanel("settings");
    else if (e.id === "importProfiles") useUi.getState().setPanel("profileImport");
    else if (e.id === "linuxCommands") useUi.getState().openLinuxCommands(linuxCommandsQuery(search));
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") onClose();
    else if (e.key === "ArrowDown") setSel((s) => (entries.length ? (s + 1) % entries.length : 0));
    else if (e.key === "ArrowUp") setSel((s) => (entries.length ? (s - 1 + entries.length) % entries.length : 0));
    else if (e.key === "Enter" && entries[sel]) {
      choose(entries[sel], e.shiftKey && entries[sel].kind === "host");
    } else return;
    e.preventDefault();
  };

  let lastKind = "";
  return (
    <div ref={ref} className="absolute left-1/2 top-1.5 z-50 w-[560px] -translate-x-1/2 overflow-hidden rounded-xl border border-line-strong bg-modal" style={{ boxShadow: "var(--qorv-shadow)" }}>
      <div className="flex items-center gap-2 border-b border-line-subtle px-3">
        <Search size={15} className="text-fg-3" />
        <input
          autoFocus
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={onKey}
          placeholder={t.titleBar.search}
          className="h-10 flex-1 bg-transparent text-[13px] outline-none placeholder:text-fg-3"
        />
      </div>
      <div className="max-h-[420px] overflow-y-auto p-1.5">
        {entries.length === 0 && <div className="px-3 py-6 text-center text-fg-3">{t.palette.empty}</div>}
        {entries.map((e, i) => {
          const header = e.kind !== lastKind ? (e.kind === "tab" ? t.palette.tabs : e.kind === "host" ? t.palette.hosts : t.palette.actions) : null;
          lastKind = e.kind;
          return (
            <div key={i}>
              {header && <div className="px-2.5 pb-1 pt-2 text-[10.5px] font-semibold uppercase tracking-wider text-fg-3">{header}</div>}
              <div
                onMouseEnter={() => setSel(i)}
                onClick={() => choose(e)}
                aria-disabled={e.kind === "action" && !e.available ? true : undefined}
                title={e.kind === "action" && !e.available ? t.chrome.comingLater : undefined}
                className={`flex h-9 cursor-default items-center gap-2.5 rounded-md px-2.5 ${i === sel ? "bg-active" : ""} ${e.kind === "action" && !e.available ? "opacity-45" : ""}`}
              >
                {e.kind === "tab" && <SquareTerminal size={14} className="text-fg-3" />}
                {e.kind === "host" && <span className="h-2 w-2 rounded-full" style={{ background: e.host.colorTag }} />}
                {e.kind === "action" && <Zap size={14} className="text-fg-3" />}
                <span className="min-w-0 flex-1 truncate" title={e.kind === "tab" ? e.title : e.kind === "host" ? e.host.label : undefined}>
                  {e.kind === "tab" ? e.title : e.kind === "host" ? e.host.label : e.label}
                </span>
                {e.kind === "host" && <span className="min-w-0 max-w-[45%] truncate font-mono text-[11px] text-fg-3" title={e.detail}>{e.detail}</span>}
                {e.kind === "host" && (
                  <button
                    type="button"
                    aria-label={t.palette.openFiles}
                    title={t.palette.openFiles}
                    onClick={(ev) => {
                      ev.stopPropagation();
                      choose(e, true);
                    }}
                    className="text-fg-3 opacity-60 hover:opacity-100"
                  >
                    <Folder size={13} />
                  </button>
                )}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
