import { useMemo, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { Compass, Files, LayoutGrid, List, Pencil, Plus, Route, Search, SquareTerminal, Upload, X } from "lucide-react";
import type { HostEntry } from "../api/records";
import { hostAddress, hostRoute, matchesProtocol, matchesSearch, overviewGroups, UNGROUPED, type ProtocolFilter } from "../lib/hosts";
import { errorText } from "../lib/errors";
import { useHosts } from "../stores/hosts";
import { usePrefs, useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { hasFeature } from "../lib/buildFeatures";
import { overviewCompact, useWidth } from "../lib/layout";
import { Button, Segmented } from "./ui";

type Filter = ProtocolFilter | "jump";

export function HostOverview() {
  const t = useT();
  const hosts = useHosts((s) => s.hosts);
  const folders = useHosts((s) => s.folders);
  const search = useHosts((s) => s.search);
  const loaded = useHosts((s) => s.loaded);
  const view = usePrefs((s) => s.overviewView);
  const setView = usePrefs((s) => s.setOverviewView);
  const openEditor = useUi((s) => s.openEditor);
  const openHost = useWorkspace((s) => s.openHost);
  // The protocol filter is the library's, so the sidebar follows it; "Via jump host"
  // is the overview's own and narrows the SSH hosts.
  const protocolFilter = useHosts((s) => s.protocolFilter);
  const [viaJump, setViaJump] = useState(false);
  const filter: Filter = viaJump && protocolFilter === "ssh" ? "jump" : protocolFilter;
  const setFilter = (f: Filter) => {
    setViaJump(f === "jump");
    useHosts.getState().setProtocolFilter(f === "jump" ? "ssh" : f);
  };
  const [notice, setNotice] = useState<string | null>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  // Beside the assistant or in a narrow window: icons with tooltips, and rows wrap their buttons.
  const compact = overviewCompact(useWidth(frameRef));

  const shown = useMemo(
    () =>
      hosts.filter((h) => {
        if (!matchesSearch(h, folders, search)) return false;
        if (filter === "jump") return h.protocol === "ssh" && hostRoute(h) !== null;
        return matchesProtocol(h, filter);
      }),
    [hosts, folders, search, filter],
  );
  const groups = useMemo(() => overviewGroups(shown, folders), [shown, folders]);

  const importConfig = async () => {
    try {
      const added = await useHosts.getState().importSshConfig();
      setNotice(added > 0 ? t.sidebar.imported(added) : t.sidebar.noneImported);
    } catch (e) {
      setNotice(t.hostOverview.importFailed(errorText(e)));
    }
  };

  const actions = (h: HostEntry) => (
    <div className="ml-auto flex shrink-0 items-center gap-1">
      {h.protocol === "ssh" && (
        <LabelButton compact={compact} icon={<SquareTerminal size={13} />} label={t.hostOverview.terminal} variant="ghost" className="!px-2 !py-1" onClick={() => openHost(h, "terminal")} />
      )}
      <LabelButton
        compact={compact}
        icon={<Files size={13} />}
        label={t.hostOverview.files}
        variant="ghost"
        className="!px-2 !py-1"
        disabled={!hasFeature(h.protocol === "ssh" ? "files" : "ftp")}
        onClick={() => openHost(h, "files")}
        title={hasFeature(h.protocol === "ssh" ? "files" : "ftp") ? undefined : t.chrome.comingLater}
      />
      <LabelButton compact={compact} icon={<Pencil size={13} />} label={t.hostOverview.edit} variant="ghost" className="!px-2 !py-1" onClick={() => openEditor({ mode: "edit", host: h, profile: null, folderId: null })} />
    </div>
  );

  return (
    <div ref={frameRef} className="canvas-layer absolute inset-0 overflow-y-auto bg-app">
      <div className={`mx-auto max-w-[1100px] ${compact ? "px-4 py-5" : "px-8 py-7"}`}>
        <div className={`mb-5 flex items-end ${compact ? "flex-wrap gap-2" : "gap-4"}`}>
          <div className={compact ? "basis-full" : "flex-1"}>
            <h1 className="text-[20px] font-semibold">{t.hostOverview.title}</h1>
            {/* Until the first list arrives there is no count to tell: an empty library is not known yet. */}
            <p className="mt-0.5 text-fg-3" aria-busy={!loaded}>{loaded ? t.hostOverview.subtitle(hosts.length) : "\u00a0"}</p>
          </div>
          <LabelButton
            compact={compact}
            icon={<Upload size={14} />}
            label={t.hostOverview.importConfig}
            onClick={() => void importConfig()}
            disabled={!hasFeature("importSshConfig")}
            title={hasFeature("importSshConfig") ? undefined : t.chrome.comingLater}
          />
          <LabelButton compact={compact} icon={<Compass size={14} />} label={t.connectionGuide.open} onClick={() => useUi.getState().setPanel("connectionGuide")} />
          {/* The way in for a new user: it keeps its label at every width. */}
          <Button variant="primary" data-testid="overview-new-host" onClick={() => openEditor({ mode: "new", host: null, profile: null, folderId: null })}>
            <Plus size={14} />
            {t.hostOverview.newHost}
          </Button>
        </div>
        <div className="mb-5 flex flex-wrap items-center gap-3">
          <Segmented<Filter>
            className={compact ? "flex-wrap" : ""}
            value={filter}
            onChange={setFilter}
            options={[
              { value: "all", label: t.hostOverview.all },
              { value: "ssh", label: t.hostOverview.ssh },
              { value: "ftp", label: t.hostOverview.ftp },
              { value: "jump", label: t.hostOverview.viaJump },
            ]}
          />
          {search.trim() && (
            <span className="flex min-w-0 max-w-[260px] items-center gap-1.5 rounded-md border border-sky-line bg-sky-soft px-2 py-1 text-[12px] text-sky-fg" title={search}>
              <Search size={12} className="shrink-0" />
              <span className="truncate">{t.sidebar.filteredBy(search)}</span>
            </span>
          )}
          {(filter !== "all" || search) && (
            <Button variant="ghost" onClick={() => { setFilter("all"); useHosts.getState().setSearch(""); }}>
              <X size={13} />
              {t.hostOverview.clearFilters}
            </Button>
          )}
          <div className="flex-1" />
          <Segmented<"list" | "cards">
            value={view}
            onChange={setView}
            options={[
              { value: "list", label: t.hostOverview.list },
              { value: "cards", label: t.hostOverview.cards },
            ]}
          />
          {view === "list" ? <List size={14} className="text-fg-3" /> : <LayoutGrid size={14} className="text-fg-3" />}
        </div>
        {notice && <div className="selectable mb-4 rounded-lg border border-line bg-elevated px-3 py-2 text-[12px] text-fg-2">{notice}</div>}
        {loaded && hosts.length === 0 && (
          <div className="rounded-xl border border-dashed border-line-strong px-6 py-14 text-center text-fg-3">{hasFeature("importSshConfig") ? t.hostOverview.empty : t.hostOverview.emptyAddOnly}</div>
        )}
        {hosts.length > 0 && shown.length === 0 && (
          <div className="rounded-xl border border-dashed border-line-strong px-6 py-10 text-center text-fg-3">
            <p className="mb-3">{t.hostOverview.noMatches}</p>
            <Button onClick={() => { setFilter("all"); useHosts.getState().setSearch(""); }}>
              <X size={13} />
              {t.hostOverview.clearFilters}
            </Button>
          </div>
        )}
        {groups.map(([name, list]) => (
          <section key={name} data-group={name === UNGROUPED ? undefined : name} className="mb-6">
            <h2 className="mb-2 flex items-center gap-2 text-[11px] font-semibold uppercase tracking-wider text-fg-3">
              {name === UNGROUPED ? t.sidebar.ungrouped : name}
              <span className="rounded bg-hover px-1.5 py-px font-normal normal-case">{list.length}</span>
            </h2>
            {view === "list" ? (
              <div className="overflow-hidden rounded-xl border border-line bg-pane">
                {list.map((h) => (
                  <div key={h.id} data-host={h.label} className={`flex items-center border-b border-line-subtle py-2.5 last:border-b-0 hover:bg-hover ${compact ? "flex-wrap gap-x-3 gap-y-1 px-3" : "gap-3 px-4"}`}>
                    <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: h.colorTag }} />
                    <div className="min-w-[8rem] flex-1">
                      <div className="truncate font-medium" title={h.label}>{h.label}</div>
                      <div className="truncate font-mono text-[11.5px] text-fg-3" title={hostAddress(h)}>{hostAddress(h)}</div>
                    </div>
                    {hostRoute(h) && (
                      <span className="flex min-w-0 max-w-[200px] shrink items-center gap-1 rounded-md border border-line px-2 py-0.5 text-[11px] text-fg-2" title={hostRoute(h) ?? ""}>
                        <Route size={11} className="shrink-0" />
                        <span className="truncate">{hostRoute(h)}</span>
                      </span>
                    )}
                    <span className="w-12 text-[10.5px] uppercase tracking-wide text-fg-3">{h.protocol}</span>
                    {actions(h)}
                  </div>
                ))}
              </div>
            ) : (
              <div className="grid grid-cols-[repeat(auto-fill,minmax(min(250px,100%),1fr))] gap-3">
                {list.map((h) => (
                  <div key={h.id} data-host={h.label} className="rounded-xl border border-line bg-pane p-4 hover:border-line-strong">
                    <div className="mb-3 flex items-center gap-2">
                      <span className="h-2.5 w-2.5 rounded-full" style={{ background: h.colorTag }} />
                      <span className="flex-1 truncate font-medium" title={h.label}>{h.label}</span>
                      <span className="text-[10.5px] uppercase text-fg-3">{h.protocol}</span>
                    </div>
                    <div className="mb-1 truncate font-mono text-[11.5px] text-fg-2" title={hostAddress(h)}>{hostAddress(h)}</div>
                    <div className="mb-3 h-4 truncate text-[11px] text-fg-3" title={hostRoute(h) ?? undefined}>{hostRoute(h) ? `→ ${hostRoute(h)}` : ""}</div>
                    {actions(h)}
                  </div>
                ))}
              </div>
            )}
          </section>
        ))}
      </div>
    </div>
  );
}

/** A button that gives its label up for a tooltip where room is short. */
function LabelButton({ compact, icon, label, title, ...rest }: ComponentProps<typeof Button> & { compact: boolean; icon: ReactNode; label: string }) {
  return (
    <Button {...rest} title={title ?? (compact ? label : undefined)} aria-label={compact ? label : undefined}>
      {icon}
      {!compact && label}
    </Button>
  );
}
