// One remote-file connection per tab: opened when its files view is shown,
// reusing a live terminal session of the same host where there is one, and
// closed with the tab.
import { create } from "zustand";
import * as api from "../api/commands";
import type { HostKeyChallenge, QuickConnectConfig } from "../api/records";
import { leaves, type PaneLeaf } from "../lib/paneTree";
import { parseHostKeyChallenge } from "../lib/paneConnection";
import { errorText } from "../lib/errors";
import { hasFeature } from "../lib/buildFeatures";
import { useWorkspace, type Tab } from "./workspace";

export type FileConnStatus = "idle" | "connecting" | "connected" | "error";

export interface FileConn {
  status: FileConnStatus;
  connId: string | null;
  attemptId: string | null;
  error: string | null;
  initialRemoteDir: string | null;
  currentRemoteDir: string | null;
  /** Shown connecting: its host's key was trusted, and it waits for a pane of the host to settle to ride on it. */
  waitsForPane?: boolean;
}

export const IDLE: FileConn = { status: "idle", connId: null, attemptId: null, error: null, initialRemoteDir: null, currentRemoteDir: null };

interface FileConnState {
  conns: Record<string, FileConn>;
  ensure(tabId: string): void;
  reconnect(tabId: string): void;
  /** Connects again once no pane of the tab's host is still connecting (at once when none is). */
  awaitPanes(tabId: string): void;
  setCurrentDir(tabId: string, connId: string, dir: string): void;
}

const sameQuick = (a: QuickConnectConfig | null, b: QuickConnectConfig | null) =>
  !!a && !!b && a.protocol === b.protocol && a.host === b.host && a.port === b.port && a.username === b.username;

/** The live terminal session the tab's files view may ride on: its chosen pane's, its own panes', then any of the same host. */
export function reusableSession(tab: Tab): string | null {
  const ws = useWorkspace.getState();
  const live = (paneId: string) => {
    const rt = ws.panes[paneId];
    return rt && rt.state === "connected" ? rt.sessionId : null;
  };
  const chosen = tab.fileSshPaneId ? live(tab.fileSshPaneId) : null;
  if (chosen) return chosen;
  for (const leaf of leaves(tab.splitTree)) {
    // A workspace tab mixes hosts: only a pane of the files view's own host will do.
    const ownHost = !tab.hostId || leaf.hostId === tab.hostId;
    const sid = ownHost && leaf.protocol === "ssh" && !leaf.tmuxAttachment ? live(leaf.paneId) : null;
    if (sid) return sid;
  }
  for (const other of ws.tabs) {
    for (const leaf of leaves(other.splitTree)) {
      if (leaf.protocol !== "ssh" || leaf.tmuxAttachment) continue;
      const same = tab.hostId ? leaf.hostId === tab.hostId : sameQuick(leaf.quickConfig, tab.quickConfig);
      const sid = same ? live(leaf.paneId) : null;
      if (sid) return sid;
    }
  }
  return null;
}

const tabOf = (tabId: string) => useWorkspace.getState().tabs.find((t) => t.id === tabId);

/** A pane whose session the tab's files view could ride on. */
const ofHost = (tab: Tab, leaf: PaneLeaf) =>
  leaf.protocol === "ssh" && !leaf.tmuxAttachment && (tab.hostId ? leaf.hostId === tab.hostId : sameQuick(leaf.quickConfig, tab.quickConfig));

export type HostKey = Pick<HostKeyChallenge, "hostPort" | "algorithm" | "fingerprint">;
const keyText = (k: HostKey) => `${k.hostPort} ${k.algorithm} ${k.fingerprint}`;

// The keys trusted while the page runs, each with the number of trusts so far
// when it was: an attempt under way before then may still meet it as unknown.
let trusts = 0;
const trustedAt = new Map<string, number>();
const keyListeners = new Set<(key: HostKey) => void>();

/** Called for each key the user trusts, from whichever view asked. */
export function onHostKeyTrusted(fn: (key: HostKey) => void): () => void {
  keyListeners.add(fn);
  return () => keyListeners.delete(fn);
}

/**
 * Trusts a key the user was shown, then connects again whatever waits on the
 * same key: the panes first, so that the files views can ride on them.
 */
export async function trustHostKey(key: HostKey): Promise<void> {
  await api.trustHostKey(key.hostPort, key.algorithm, key.fingerprint);
  trustedAt.set(keyText(key), ++trusts);
  for (const fn of [...keyListeners]) fn(key);
  const { conns, awaitPanes } = useFileConns.getState();
  for (const [tabId, c] of Object.entries(conns)) {
    const challenge = c.status === "error" && c.error ? parseHostKeyChallenge(c.error) : null;
    if (challenge && keyText(challenge) === keyText(key)) awaitPanes(tabId);
  }
}

export const useFileConns = create<FileConnState>((set, get) => {
  const put = (tabId: string, p: Partial<FileConn>) =>
    set({ conns: { ...get().conns, [tabId]: { ...(get().conns[tabId] ?? IDLE), ...p } } });

  return {
    conns: {},

    ensure(tabId) {
      const tab = tabOf(tabId);
      const cur = get().conns[tabId] ?? IDLE;
      if (!tab || tab.kind === "local" || cur.status === "connecting" || cur.status === "connected") return;
      const sshSessionId = tab.kind === "ssh" ? reusableSession(tab) : null;
      const attemptId = crypto.randomUUID();
      const trustsBefore = trusts;
      put(tabId, { status: "connecting", attemptId, error: null, connId: null, waitsForPane: false });
      api
        .connectRemoteFiles({ hostId: tab.hostId, quickConfig: tab.hostId ? null : tab.quickConfig, sshSessionId, authAttemptId: attemptId })
        .then(
          (answer) => {
            if (!tabOf(tabId) || get().conns[tabId]?.attemptId !== attemptId) {
              void api.disconnectRemoteFiles(answer.connId).catch(() => {});
              return;
            }
            // The tab's own start folder (a workspace's) is where the view starts and its
            // home; a reconnect stays where the user was.
            const initialRemoteDir = tabOf(tabId)?.initialRemoteDir ?? answer.initialDir;
            put(tabId, { status: "connected", connId: answer.connId, initialRemoteDir });
          },
          (err) => {
            if (!tabOf(tabId) || get().conns[tabId]?.attemptId !== attemptId) return;
            const text = errorText(err);
            put(tabId, { status: "error", error: text });
            // The key was trusted while this attempt was under way: nothing to ask.
            const challenge = parseHostKeyChallenge(text);
            if (challenge && (trustedAt.get(keyText(challenge)) ?? 0) > trustsBefore) get().awaitPanes(tabId);
          },
        );
    },

    reconnect(tabId) {
      const old = get().conns[tabId]?.connId;
      put(tabId, { status: "idle", connId: null, attemptId: null, error: null, waitsForPane: false });
      if (old) void api.disconnectRemoteFiles(old).catch(() => {});
      get().ensure(tabId);
    },

    awaitPanes(tabId) {
      const tab = tabOf(tabId);
      if (!tab) return;
      const panes = useWorkspace.getState().panes;
      // A pane says "connected" on its channel before its session id comes back: still on its way.
      const onItsWay = (paneId: string) =>
        panes[paneId]?.state === "connecting" || (panes[paneId]?.state === "connected" && !panes[paneId].sessionId);
      const busy = useWorkspace.getState().tabs.some((t) => leaves(t.splitTree).some((l) => ofHost(tab, l) && onItsWay(l.paneId)));
      if (!busy) get().reconnect(tabId);
      else if (!get().conns[tabId]?.waitsForPane) put(tabId, { status: "connecting", attemptId: null, error: null, waitsForPane: true });
    },

    setCurrentDir(tabId, connId, dir) {
      if (get().conns[tabId]?.connId === connId) put(tabId, { currentRemoteDir: dir });
    },
  };
});

// A closed tab takes its connection with it, and withdraws an attempt still
// under way (a keyboard-interactive prompt of a closed tab would ask for nothing).
useWorkspace.subscribe((s, prev) => {
  if (s.tabs === prev.tabs) return;
  const { conns } = useFileConns.getState();
  const gone = Object.keys(conns).filter((id) => !s.tabs.some((t) => t.id === id));
  if (gone.length === 0) return;
  const rest = { ...conns };
  for (const id of gone) {
    const { connId, attemptId, status } = rest[id];
    if (connId) void api.disconnectRemoteFiles(connId).catch(() => {});
    if (status === "connecting" && attemptId) void api.cancelSshAttempt(attemptId).catch(() => {});
    delete rest[id];
  }
  useFileConns.setState({ conns: rest });
});

// A terminal that connects later lets the idle files views of its host ride on it,
// shown or not (a tab opened behind others, a docked one); other hosts' stay as they are.
useWorkspace.subscribe((s, prev) => {
  if (s.panes === prev.panes) return;
  const connected = (paneId: string) =>
    s.panes[paneId]?.state === "connected" && !!s.panes[paneId].sessionId && prev.panes[paneId]?.state !== "connected";
  const fresh = s.tabs.flatMap((t) => leaves(t.splitTree)).filter((l) => l.protocol === "ssh" && !l.tmuxAttachment && connected(l.paneId));
  if (fresh.length === 0) return;
  const { conns, ensure } = useFileConns.getState();
  for (const tab of s.tabs) {
    if (tab.kind !== "ssh" || tab.viewMode === "terminal" || !hasFeature("files")) continue;
    if ((conns[tab.id] ?? IDLE).status !== "idle") continue;
    if (fresh.some((l) => ofHost(tab, l))) ensure(tab.id);
  }
});

// A files view that waits after a trust goes on once its host's panes have settled.
useWorkspace.subscribe((s, prev) => {
  if (s.panes === prev.panes) return;
  const { conns, awaitPanes } = useFileConns.getState();
  for (const [tabId, c] of Object.entries(conns)) if (c.waitsForPane) awaitPanes(tabId);
});

// A workspace tab's files view waits for its host's pane to settle, then rides on it (or connects alone).
useWorkspace.subscribe((s, prev) => {
  if (s.panes === prev.panes) return;
  for (const tab of s.tabs) {
    if (!tab.filesWaitForPane) continue;
    const settled = leaves(tab.splitTree).some(
      (l) => l.hostId === tab.hostId && (s.panes[l.paneId]?.state ?? "connecting") !== "connecting",
    );
    if (settled) useWorkspace.getState().filesReady(tab.id);
  }
});
