import { create } from "zustand";
import type { AuthPrompt, HostEntry } from "../api/records";
import type { InitialProfile } from "../lib/hostEditor";
import { appendLaunches } from "../lib/launchQueue";

export type EditorMode = "new" | "edit" | "quick";

export interface EditorRequest {
  mode: EditorMode;
  host: HostEntry | null;
  profile: InitialProfile | null;
  folderId: string | null;
}

export type PanelName =
  | "splitLayouts"
  | "logs"
  | "settings"
  | "sessionTools"
  | "profileImport"
  | "linuxCommands"
  | "workspaces"
  | "connectionGuide"
  | null;
export type ToolsView = "forwards" | "metrics" | "tmux";

interface UiState {
  editor: EditorRequest | null;
  paletteOpen: boolean;
  panel: PanelName;
  /** The session tools panel's view; the title bar's menu opens it on one. */
  toolsView: ToolsView;
  /** The search the Linux commands dialog opens with (handed over by the palette). */
  linuxCommandsQuery: string;
  sidebarOpen: boolean;
  pendingLaunches: string[];
  authPrompts: AuthPrompt[];
  /** Dialogs opened by panes (host key, paste review) count as open dialogs for shortcuts. */
  paneDialogs: number;
  /** Hosts the workspace dialog's "New workspace" form starts with (the sidebar's selection); a new object per request. */
  workspaceDraft: { hostIds: string[] } | null;
  openEditor(req: EditorRequest): void;
  closeEditor(): void;
  setPaletteOpen(open: boolean): void;
  setPanel(panel: PanelName): void;
  newWorkspaceFrom(hostIds: string[]): void;
  openSessionTools(view: ToolsView): void;
  openLinuxCommands(query: string): void;
  toggleSidebar(): void;
  addLaunches(ids: string[]): void;
  dropLaunch(id: string): void;
  queuePrompt(p: AuthPrompt): void;
  dismissPrompt(id: string): void;
  paneDialog(delta: 1 | -1): void;
}

export const useUi = create<UiState>((set, get) => ({
  editor: null,
  paletteOpen: false,
  panel: null,
  toolsView: "forwards",
  linuxCommandsQuery: "",
  sidebarOpen: true,
  pendingLaunches: [],
  authPrompts: [],
  paneDialogs: 0,
  workspaceDraft: null,
  openEditor(editor) {
    set({ editor, paletteOpen: false });
  },
  closeEditor() {
    set({ editor: null });
  },
  setPaletteOpen(paletteOpen) {
    set({ paletteOpen });
  },
  setPanel(panel) {
    set({ panel, workspaceDraft: null });
  },
  newWorkspaceFrom(hostIds) {
    set({ panel: "workspaces", workspaceDraft: { hostIds: [...hostIds] }, paletteOpen: false });
  },
  openSessionTools(toolsView) {
    set({ panel: "sessionTools", toolsView });
  },
  openLinuxCommands(linuxCommandsQuery) {
    set({ panel: "linuxCommands", linuxCommandsQuery, paletteOpen: false });
  },
  toggleSidebar() {
    set({ sidebarOpen: !get().sidebarOpen });
  },
  addLaunches(ids) {
    set({ pendingLaunches: appendLaunches(get().pendingLaunches, ids) });
  },
  dropLaunch(id) {
    set({ pendingLaunches: get().pendingLaunches.filter((x) => x !== id) });
  },
  queuePrompt(p) {
    if (get().authPrompts.some((q) => q.id === p.id)) return;
    set({ authPrompts: [...get().authPrompts, p] });
  },
  dismissPrompt(id) {
    set({ authPrompts: get().authPrompts.filter((p) => p.id !== id) });
  },
  paneDialog(delta) {
    set({ paneDialogs: Math.max(0, get().paneDialogs + delta) });
  },
}));

/** Any dialog that suspends the global shortcuts. */
export function anyDialogOpen(s: UiState): boolean {
  return s.editor !== null || s.paletteOpen || s.panel !== null || s.authPrompts.length > 0 || s.paneDialogs > 0;
}
