import { useLayoutEffect } from "react";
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
  /** The dialogs on screen, by whoever shows one (see `useShownDialog`). */
  dialogs: ShownDialog[];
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
  showDialog(d: ShownDialog): void;
  hideDialog(id: string): void;
}

/** "ai" and "launchReview" are told apart: each waits for, or lets through, the others. */
export type DialogKind = "dialog" | "ai" | "launchReview";
export interface ShownDialog {
  id: string;
  kind: DialogKind;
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
  dialogs: [],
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
  showDialog(d) {
    set({ dialogs: [...get().dialogs, d] });
  },
  hideDialog(id) {
    set({ dialogs: get().dialogs.filter((d) => d.id !== id) });
  },
}));

let nextDialog = 0;

/**
 * Counts what calls it as a dialog on screen while `shown` holds. Every dialog
 * registers itself (the modal frame does it for all of them), so nothing keeps
 * a list of which dialogs there are. Laid out, not after paint: a key pressed
 * right after a dialog opened already finds it.
 */
export function useShownDialog(kind: DialogKind, shown = true) {
  useLayoutEffect(() => {
    if (!shown) return;
    const id = `dialog-${++nextDialog}`;
    useUi.getState().showDialog({ id, kind });
    return () => useUi.getState().hideDialog(id);
  }, [kind, shown]);
}

/** Any dialog that suspends the global shortcuts. */
export function anyDialogOpen(s: Pick<UiState, "dialogs">): boolean {
  return s.dialogs.length > 0;
}

/** A dialog other than those of `kind` is on screen. */
export function otherDialogOpen(s: Pick<UiState, "dialogs">, kind: DialogKind): boolean {
  return s.dialogs.some((d) => d.kind !== kind);
}
