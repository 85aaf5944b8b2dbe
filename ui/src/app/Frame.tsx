import { lazy, Suspense, useEffect, useMemo } from "react";
import * as api from "../api/commands";
import type { AuthPrompt } from "../api/records";
import { inShell, listen } from "../platform/bridge";
import { carriesFiles, deliverDrop, DROP_EVENT, readDrop, takesDropAt, watchPageDrags } from "../lib/desktopDrop";
import { createTakeLoop } from "../lib/launchQueue";
import { sidebarWidth } from "../lib/storage";
import { useHosts } from "../stores/hosts";
import { usePrefs } from "../stores/prefs";
import { anyDialogOpen, otherDialogOpen, useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { splitActivePane } from "../stores/tabDrag";
import { TitleBar } from "../components/TitleBar";
import { Sidebar } from "../components/sidebar/Sidebar";
import { HostOverview } from "../components/HostOverview";
import { Workspace } from "./Workspace";
import { HostEditor } from "../components/hostEditor/HostEditor";
import { DesktopLaunchReview } from "../components/DesktopLaunchReview";
import { AuthPromptDialog } from "../components/AuthPromptDialog";
import { BroadcastBar } from "../components/BroadcastBar";
import { TabDockLayer } from "../components/TabDocking";
import { useContextMenuGuard } from "../components/hooks";
import { useWindowSize } from "../components/useWindowSize";
import { UpdateDialog } from "../components/UpdateDialog";
import { AiPanel } from "../features/AiPanel";
import { useAiPanel } from "../stores/aiPanel";
import { useUpdates } from "../stores/updatesLive";
import { scheduleUpdateChecks } from "../stores/updates";
import { hasFeature } from "../lib/buildFeatures";
// Part of the main module: the bundle keeps only the guide apart.
import Workspaces from "../features/Workspaces";

const SplitLayoutsPanel = lazy(() => import("../features/SplitLayoutsPanel"));
const AppearanceSettings = lazy(() => import("../features/AppearanceSettings"));
const SessionToolsPanel = lazy(() => import("../features/SessionToolsPanel"));
const ProfileImport = lazy(() => import("../features/ProfileImport"));
const QuickCommandsBar = lazy(() => import("../features/QuickCommandsBar"));
const LinuxCommandTips = lazy(() => import("../features/LinuxCommandTips"));
const ConnectionGuide = lazy(() => import("../features/ConnectionGuide"));

export function Frame() {
  useContextMenuGuard();
  const reload = useHosts((s) => s.reload);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const composeBarOpen = useWorkspace((s) => s.composeBarOpen);
  const hasActivePane = useWorkspace((s) => {
    const tab = s.tabs.find((x) => x.id === s.activeTabId);
    return !!tab?.splitTree && !!tab.activePaneId && tab.viewMode !== "files";
  });
  const sidebarOpen = useUi((s) => s.sidebarOpen);
  const editor = useUi((s) => s.editor);
  const panel = useUi((s) => s.panel);
  const ratio = usePrefs((s) => s.sidebarRatio);
  const { width } = useWindowSize();

  useEffect(() => {
    void reload();
  }, [reload]);

  useDesktopLaunches();
  useDesktopDrops();
  useAuthPromptEvents();
  useShortcuts();
  useOnlineServices();
  const aiOpen = useAiPanel((s) => s.open);
  const closeAi = useAiPanel((s) => s.close);

  const sideW = useMemo(() => sidebarWidth(ratio, width), [ratio, width]);

  return (
    <div className="flex h-full flex-col bg-app">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        {sidebarOpen && <Sidebar width={sideW} />}
        <main className="flex min-w-0 flex-1 flex-col">
          <div className="relative min-h-0 flex-1">
            <WorkspaceBackground />
            <Workspace />
            {!activeTabId && <HostOverview />}
          </div>
          {composeBarOpen && activeTabId && <BroadcastBar />}
          {hasActivePane && hasFeature("quickCommands") && (
            <Suspense fallback={null}>
              <QuickCommandsBar />
            </Suspense>
          )}
        </main>
        {/* Beside the canvas, not over it: what it would cover (New host, a row's buttons, a terminal's right edge) stays in reach. */}
        {aiOpen && hasFeature("aiAssistant") && <AiPanel onClose={closeAi} />}
      </div>
      {editor && <HostEditor request={editor} />}
      <DesktopLaunchReview />
      <UpdateDialog />
      <AuthPromptDialog />
      <TabDockLayer />
      {panel === "splitLayouts" && (
        <Suspense fallback={null}>
          <SplitLayoutsPanel />
        </Suspense>
      )}
      {panel === "settings" && (
        <Suspense fallback={null}>
          <AppearanceSettings />
        </Suspense>
      )}
      {panel === "sessionTools" && (
        <Suspense fallback={null}>
          <SessionToolsPanel />
        </Suspense>
      )}
      {panel === "linuxCommands" && hasFeature("linuxCommands") && (
        <Suspense fallback={null}>
          <LinuxCommandTips />
        </Suspense>
      )}
      {panel === "profileImport" && (
        <Suspense fallback={null}>
          <ProfileImport />
        </Suspense>
      )}
      {panel === "workspaces" && hasFeature("workspaces") && <Workspaces />}
      {panel === "connectionGuide" && (
        <Suspense fallback={null}>
          <ConnectionGuide />
        </Suspense>
      )}
    </div>
  );
}

/** The chosen image under the canvas, darkened by the shade that visibility sets. */
function WorkspaceBackground() {
  const wallpaper = usePrefs((s) => s.wallpaper);
  const strength = usePrefs((s) => s.wallpaperStrength);
  useEffect(() => {
    const root = document.documentElement;
    if (!wallpaper) {
      delete root.dataset.wallpaper;
      root.style.removeProperty("--qorv-wallpaper-shade");
      return;
    }
    root.dataset.wallpaper = "on";
    root.style.setProperty("--qorv-wallpaper-shade", String(1 - strength / 100));
  }, [wallpaper, strength]);
  if (!wallpaper) return null;
  return (
    <div aria-hidden="true" data-testid="workspace-wallpaper" className="pointer-events-none absolute inset-0">
      <div className="absolute inset-0 bg-cover bg-center" style={{ backgroundImage: `url("${wallpaper}")` }} />
      <div className="absolute inset-0" style={{ background: "rgb(var(--qorv-workbench-rgb) / var(--qorv-wallpaper-shade))" }} />
    </div>
  );
}

// The page never acts on a desktop drag itself (no navigation to the file, no
// path typed into a focused terminal): the shell's event carries the paths.
function useDesktopDrops() {
  useEffect(() => {
    if (!inShell()) return;
    watchPageDrags();
    const refuseDefault = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      // Shown as refused where a drop would reach nothing.
      const lands = takesDropAt(e.target instanceof Element ? e.target : null);
      if (e.dataTransfer) e.dataTransfer.dropEffect = lands ? "copy" : "none";
    };
    document.addEventListener("dragover", refuseDefault, true);
    document.addEventListener("drop", refuseDefault, true);
    let unlisten: (() => void) | null = null;
    let live = true;
    void listen<unknown>(DROP_EVENT, (payload) => {
      const drop = readDrop(payload);
      if (drop) deliverDrop(drop);
    })
      .then((u) => (live ? (unlisten = u) : u()))
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
      document.removeEventListener("dragover", refuseDefault, true);
      document.removeEventListener("drop", refuseDefault, true);
    };
  }, []);
}

function useDesktopLaunches() {
  const addLaunches = useUi((s) => s.addLaunches);
  useEffect(() => {
    if (!inShell()) return;
    const request = createTakeLoop(api.takeDesktopLaunches, addLaunches);
    request();
    let unlisten: (() => void) | null = null;
    let live = true;
    void listen<null>("brackwen://desktop-launch", () => request())
      .then((u) => (live ? (unlisten = u) : u()))
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, [addLaunches]);
}

function useAuthPromptEvents() {
  const queuePrompt = useUi((s) => s.queuePrompt);
  const dismissPrompt = useUi((s) => s.dismissPrompt);
  useEffect(() => {
    if (!inShell()) return;
    const offs: (() => void)[] = [];
    let live = true;
    const keep = (p: Promise<() => void>) => void p.then((u) => (live ? offs.push(u) : u())).catch(() => {});
    keep(listen<AuthPrompt>("ssh-auth-prompt", (p) => queuePrompt(p)));
    keep(listen<string>("ssh-auth-dismiss", (id) => dismissPrompt(id)));
    return () => {
      live = false;
      offs.forEach((u) => u());
    };
  }, [queuePrompt, dismissPrompt]);
}

function useShortcuts() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ui = useUi.getState();
      if (anyDialogOpen(ui) || ui.pendingLaunches.length > 0) return;
      const ws = useWorkspace.getState();
      const ctrl = e.ctrlKey && !e.metaKey;
      const key = e.key.toLowerCase();
      let handled = true;
      if (ctrl && !e.shiftKey && !e.altKey && e.key === "," && hasFeature("settings")) ui.setPanel("settings");
      else if (ctrl && e.shiftKey && key === "k") ui.setPaletteOpen(true);
      else if (ctrl && e.shiftKey && key === "t") ws.openLocal();
      else if (ctrl && e.shiftKey && key === "i") ws.setBroadcast(!ws.broadcastEnabled);
      else if (ctrl && e.shiftKey && key === "d") splitActivePane("horizontal");
      else if (ctrl && e.altKey && key === "d") splitActivePane("vertical");
      else if (ctrl && e.shiftKey && key === "w") ws.closeActive();
      else handled = false;
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}

// Automatic update checks, and Ctrl+J / Escape for the assistant.
function useOnlineServices() {
  useEffect(() => {
    if (!inShell() || !hasFeature("updates")) return;
    return scheduleUpdateChecks(() => void useUpdates.getState().check(false));
  }, []);
  useEffect(() => {
    if (!hasFeature("aiAssistant")) return;
    const onKey = (e: KeyboardEvent) => {
      // The assistant's own key works beside the assistant, not beside any other dialog.
      const ui = useUi.getState();
      const otherDialog = otherDialogOpen(ui, "ai") || ui.pendingLaunches.length > 0;
      if (e.ctrlKey && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "j") {
        if (otherDialog) return;
        e.preventDefault();
        useAiPanel.getState().toggle();
      } else if (e.key === "Escape" && useAiPanel.getState().open && !otherDialog) {
        useAiPanel.getState().close();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}
