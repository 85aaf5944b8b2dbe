import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import {
  ArrowUpCircle, Bot, Copy as RestoreIcon, Ellipsis, Expand, Languages, LayoutGrid, LayoutPanelLeft, Minus, PanelLeft, Plus, Radio,
  Search, Server, Settings, Square, SquareTerminal, X, Zap,
} from "lucide-react";
import {
  inShell, windowClose, windowIsFullscreen, windowIsMaximized, windowMinimize, windowSetFullscreen,
  windowStartDragging, windowToggleMaximize,
} from "../platform/bridge";
import { usePrefs, useT, useTexts } from "../stores/prefs";
import { updatesTexts } from "../i18n/updates";
import { useUi } from "../stores/ui";
import { useHosts } from "../stores/hosts";
import { useWorkspace } from "../stores/workspace";
import { leaves } from "../lib/paneTree";
import { hasFeature, unlessMissing } from "../lib/buildFeatures";
import { ContextMenu, IconButton, type MenuItem } from "./ui";
import { SearchPalette } from "./SearchPalette";
import { useUpdates } from "../stores/updatesLive";
import { useAiPanel } from "../stores/aiPanel";
import { showBadge } from "../lib/updates";
import { searchFolded, useWidth } from "../lib/layout";
import { inStrip } from "../lib/tabDocking";
import { clickEndsDrag, useTabPress } from "./TabDocking";

export function TitleBar() {
  const t = useT();
  const updateTexts = useTexts(updatesTexts);
  // A docked tab lives on as a files view of its owner, out of the strip.
  const tabs = useWorkspace((s) => s.tabs).filter(inStrip);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const setActiveTab = useWorkspace((s) => s.setActiveTab);
  const closeTab = useWorkspace((s) => s.closeTab);
  const pressTab = useTabPress();
  const openLocal = useWorkspace((s) => s.openLocal);
  const broadcastEnabled = useWorkspace((s) => s.broadcastEnabled);
  const setBroadcast = useWorkspace((s) => s.setBroadcast);
  const hasTerminals = tabs.some((x) => leaves(x.splitTree).length > 0);
  const toggleSidebar = useUi((s) => s.toggleSidebar);
  // The settings frame opens as soon as one of its sections exists.
  const settingsAvailable = hasFeature("settings") || hasFeature("keysBackup");
  const openEditor = useUi((s) => s.openEditor);
  const paletteOpen = useUi((s) => s.paletteOpen);
  const setPaletteOpen = useUi((s) => s.setPaletteOpen);
  const setPanel = useUi((s) => s.setPanel);
  const openSessionTools = useUi((s) => s.openSessionTools);
  const search = useHosts((s) => s.search);
  const setSearch = useHosts((s) => s.setSearch);
  const locale = usePrefs((s) => s.locale);
  const setLocale = usePrefs((s) => s.setLocale);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [maximized, setMaximized] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const updateStatus = useUpdates((s) => s.status);
  const updateInfo = useUpdates((s) => s.info);
  const skippedVersion = useUpdates((s) => s.skippedVersion);
  const checkUpdates = useUpdates((s) => s.check);
  const openUpdateModal = useUpdates((s) => s.openModal);
  const aiOpen = useAiPanel((s) => s.open);
  const toggleAi = useAiPanel((s) => s.toggle);
  const barRef = useRef<HTMLElement>(null);
  const folded = searchFolded(useWidth(barRef));
  const stripRef = useRef<HTMLDivElement>(null);
  const stripWidth = useWidth(stripRef);

  // The active tab is always in sight: after it opens, is chosen, or the strip resizes.
  useLayoutEffect(() => {
    const strip = stripRef.current;
    const active = strip?.querySelector<HTMLElement>("[data-tab-active='true']");
    if (!strip || !active) return;
    // Whole pixels past the strip's padding: tab widths are fractional, scroll offsets are not.
    const pad = parseFloat(getComputedStyle(strip).paddingLeft) || 0;
    const s = strip.getBoundingClientRect();
    const a = active.getBoundingClientRect();
    if (a.left < s.left + pad) strip.scrollLeft -= Math.ceil(s.left + pad - a.left);
    else if (a.right > s.right - pad) strip.scrollLeft += Math.ceil(a.right - (s.right - pad));
  }, [activeTabId, tabs.length, stripWidth, folded]);

  const refreshMaximized = useCallback(() => {
    if (!inShell()) return;
    void windowIsMaximized().then(setMaximized).catch(() => {});
  }, []);

  useEffect(() => {
    refreshMaximized();
    window.addEventListener("resize", refreshMaximized);
    return () => window.removeEventListener("resize", refreshMaximized);
  }, [refreshMaximized]);

  const toggleFullscreen = useCallback(async () => {
    try {
      const full = await windowIsFullscreen();
      await windowSetFullscreen(!full);
    } catch {
      setNotice(t.titleBar.fullscreenFailed);
      setTimeout(() => setNotice(null), 2600);
    }
  }, [t]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mac = navigator.platform.startsWith("Mac");
      if (e.key === "F11" || (mac && e.ctrlKey && e.metaKey && e.key.toLowerCase() === "f")) {
        e.preventDefault();
        void toggleFullscreen();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleFullscreen]);

  const onBarMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || !(e.target as HTMLElement).closest("[data-drag-region]")) return;
    // Only an empty part of the bar moves the window: a tab drags as a tab.
    if ((e.target as HTMLElement).closest("button, input, [data-tab]")) return;
    if (e.detail === 2) {
      void windowToggleMaximize().catch(() => {});
      return;
    }
    void windowStartDragging().catch(() => {});
  };

  const later = t.chrome.comingLater;
  const menuItems: MenuItem[] = [
    { testId: "menu-quick-connect", label: t.titleBar.menu.quickConnect, icon: <Zap size={14} />, onSelect: () => openEditor({ mode: "quick", host: null, profile: null, folderId: null }) },
    { testId: "menu-workspaces", label: t.titleBar.menu.workspaces, icon: <LayoutPanelLeft size={14} />, onSelect: () => setPanel("workspaces"), ...unlessMissing("workspaces", later) },
    { testId: "menu-split-layouts", label: t.titleBar.menu.splitLayout, icon: <LayoutGrid size={14} />, onSelect: () => setPanel("splitLayouts") },
    { testId: "menu-forwards", label: t.titleBar.menu.portForwarding, onSelect: () => openSessionTools("forwards"), ...unlessMissing("portForwarding", later) },
    { testId: "menu-metrics", label: t.titleBar.menu.metrics, onSelect: () => openSessionTools("metrics"), ...unlessMissing("serverMetrics", later) },
    { testId: "menu-tmux", label: t.titleBar.menu.tmux, onSelect: () => openSessionTools("tmux"), ...unlessMissing("tmux", later) },
    { label: t.titleBar.menu.logs, disabled: !activeTabId, onSelect: () => setPanel("logs") },
    { testId: "menu-linux-commands", label: t.titleBar.menu.linuxCommands, onSelect: () => useUi.getState().openLinuxCommands(""), ...unlessMissing("linuxCommands", later) },
    { testId: "menu-import-profiles", label: t.titleBar.menu.importProfiles, onSelect: () => setPanel("profileImport"), ...unlessMissing("importProfiles", later) },
    { separator: true, label: "" },
    { label: t.titleBar.menu.fullscreen, icon: <Expand size={14} />, onSelect: () => void toggleFullscreen() },
    { testId: "menu-check-updates", label: t.titleBar.menu.checkUpdates, onSelect: () => void checkUpdates(true), ...unlessMissing("updates", later) },
    { testId: "menu-language", label: `${t.titleBar.menu.language}: ${locale === "zh" ? "EN" : "中文"}`, icon: <Languages size={14} />, onSelect: () => setLocale(locale === "zh" ? "en" : "zh") },
  ];

  return (
    <header
      ref={barRef}
      data-drag-region
      onMouseDown={onBarMouseDown}
      className="relative flex h-11 shrink-0 items-center gap-1 border-b border-line-subtle bg-titlebar pl-2 pr-1"
    >
      <IconButton label={t.titleBar.toggleSidebar} onClick={toggleSidebar}>
        <PanelLeft size={16} />
      </IconButton>
      <button
        type="button"
        onClick={() => setActiveTab(null)}
        data-testid="hosts-button"
        className={`flex h-7 shrink-0 items-center gap-1.5 whitespace-nowrap rounded-md px-2.5 text-[12.5px] ${activeTabId === null ? "bg-active text-sky-fg" : "text-fg-2 hover:bg-hover"}`}
      >
        <Server size={14} />
        {t.titleBar.hosts}
      </button>
      {/* As tall as the bar, its scroll bar hidden: tabs line up with the Hosts button at every width. */}
      <div ref={stripRef} data-drag-region data-testid="tab-strip" className="no-scrollbar flex h-full min-w-0 flex-1 items-center gap-1 overflow-x-auto overflow-y-hidden px-1"
        onWheel={(e) => {
          if (e.deltaY !== 0 && e.deltaX === 0) e.currentTarget.scrollLeft += e.deltaY;
        }}>
        {tabs.map((tab) => (
          <div
            key={tab.id}
            data-tab-active={tab.id === activeTabId}
            data-testid="tab"
            data-tab={tab.id}
            onPointerDown={(e) => pressTab(e, tab.id)}
            onClick={() => !clickEndsDrag() && setActiveTab(tab.id)}
            onAuxClick={(e) => e.button === 1 && closeTab(tab.id)}
            className={`group flex h-7 max-w-[200px] shrink-0 cursor-default select-none items-center gap-2 rounded-md border pl-2.5 pr-1 text-[12.5px] ${tab.id === activeTabId ? "border-line bg-elevated text-fg" : "border-transparent text-fg-2 hover:bg-hover"}`}
          >
            <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: tab.colorTag }} />
            <span className="truncate" title={tab.title}>{tab.title}</span>
            <button
              type="button"
              aria-label={t.terminal.closeTab}
              onClick={(e) => {
                e.stopPropagation();
                closeTab(tab.id);
              }}
              className="rounded p-0.5 text-fg-3 opacity-0 hover:bg-hover hover:text-fg group-hover:opacity-100"
            >
              <X size={12} />
            </button>
          </div>
        ))}
      </div>
      {/* A search left in place keeps filtering the host library, so the field shows it and clears it. */}
      {folded && !search ? (
        <IconButton label={t.titleBar.search} data-search-field onClick={() => setPaletteOpen(true)}>
          <Search size={15} />
        </IconButton>
      ) : (
      <div
        className={`flex h-7 shrink-0 items-center rounded-md border bg-input text-[12px] hover:border-line-strong ${folded ? "w-[160px]" : "w-[250px]"} ${search ? "border-sky-line" : "border-line"}`}
      >
        <button
          type="button"
          data-search-field
          onClick={() => setPaletteOpen(true)}
          className="flex h-full min-w-0 flex-1 items-center gap-2 pl-2.5 pr-1 text-left text-fg-3"
        >
          <Search size={13} className={`shrink-0 ${search ? "text-sky-fg" : ""}`} />
          {search ? (
            <span className="flex-1 truncate text-fg" title={search}>{search}</span>
          ) : (
            <span className="flex-1 truncate">{t.titleBar.search}</span>
          )}
          {!search && <kbd className="text-[10.5px] text-fg-3">{t.chrome.searchShortcut}</kbd>}
        </button>
        {search && (
          <IconButton label={t.titleBar.clearSearch} className="!h-6 !w-6 shrink-0" onClick={() => setSearch("")}>
            <X size={12} />
          </IconButton>
        )}
      </div>
      )}
      <IconButton label={t.titleBar.quickConnect} onClick={() => openEditor({ mode: "quick", host: null, profile: null, folderId: null })}>
        <Zap size={15} />
      </IconButton>
      <IconButton
        label={hasFeature("localShells") ? t.titleBar.newLocal : `${t.titleBar.newLocal} — ${later}`}
        disabled={!hasFeature("localShells")}
        onClick={() => openLocal()}
      >
        <span className="relative">
          <SquareTerminal size={15} />
          <Plus size={9} className="absolute -right-1 -top-1" />
        </span>
      </IconButton>
      <IconButton label={t.titleBar.syncInput} active={broadcastEnabled} disabled={!hasTerminals} onClick={() => setBroadcast(!broadcastEnabled)}>
        <Radio size={15} />
      </IconButton>
      {showBadge(updateStatus, updateInfo, skippedVersion) && updateInfo && (
        <IconButton data-update-badge label={updateTexts.badge(updateInfo.latestVersion)} className="!text-emerald-fg" onClick={openUpdateModal}>
          <ArrowUpCircle size={15} />
        </IconButton>
      )}
      <IconButton
        label={hasFeature("aiAssistant") ? t.titleBar.aiAssistant : `${t.titleBar.aiAssistant} — ${later}`}
        disabled={!hasFeature("aiAssistant")}
        active={aiOpen}
        onClick={toggleAi}
      >
        <Bot size={15} />
      </IconButton>
      <IconButton
        label={settingsAvailable ? t.titleBar.settings : `${t.titleBar.settings} — ${later}`}
        disabled={!settingsAvailable}
        onClick={() => useUi.getState().setPanel("settings")}
      >
        <Settings size={15} />
      </IconButton>
      <IconButton label={t.titleBar.more} data-testid="title-more" onClick={(e) => {
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        setMenu({ x: r.right - 220, y: r.bottom + 4 });
      }}>
        <Ellipsis size={16} />
      </IconButton>
      <div className="mx-1 h-5 w-px bg-line" />
      <IconButton label={t.titleBar.minimize} onClick={() => void windowMinimize().catch(() => {})}>
        <Minus size={15} />
      </IconButton>
      <IconButton label={maximized ? t.titleBar.restore : t.titleBar.maximize} onClick={() => void windowToggleMaximize().then(refreshMaximized).catch(() => {})}>
        {maximized ? <RestoreIcon size={13} /> : <Square size={12} />}
      </IconButton>
      <IconButton label={t.titleBar.close} className="hover:!bg-danger hover:!text-white" onClick={() => void windowClose().catch(() => {})}>
        <X size={16} />
      </IconButton>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
      {paletteOpen && <SearchPalette onClose={() => setPaletteOpen(false)} />}
      {notice && (
        <div data-testid="title-bar-notice" className="absolute right-4 top-12 z-50 rounded-md border border-rose-line bg-rose-notice px-3 py-1.5 text-[12px] text-rose-fg">{notice}</div>
      )}
    </header>
  );
}
