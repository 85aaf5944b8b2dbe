// Wires a pane connection to the real command wrappers and bridge channels.
import * as api from "../api/commands";
import type { SessionEvent } from "../api/records";
import { Channel, inShell } from "../platform/bridge";
import type { EventChannel, PaneApi, PaneDeps, PaneTexts } from "./paneConnection";

export const paneApi: PaneApi = {
  connectSsh: (args) => api.connectSsh({ ...args, onEvent: args.onEvent as unknown as Channel<SessionEvent> }),
  connectLocalShell: (cols, rows, ch) => api.connectLocalShell(cols, rows, ch as unknown as Channel<SessionEvent>),
  attachTmuxSession: (args) => api.attachTmuxSession({ ...args, onEvent: args.onEvent as unknown as Channel<SessionEvent> }),
  cancelSshAttempt: api.cancelSshAttempt,
  closeSession: api.closeSession,
  resizeSession: api.resizeSession,
  trustHostKey: api.trustHostKey,
};

export function makeEventChannel(): EventChannel {
  // Outside the window shell (a plain browser) the connect call itself fails
  // and the pane shows that error; the channel is then never used.
  if (!inShell()) return { onmessage: () => {}, close: () => {} };
  return new Channel<SessionEvent>() as unknown as EventChannel;
}

export function defaultPaneDeps(p: {
  texts: PaneTexts;
  autoReconnect: () => boolean;
  tmuxSourceLive: (id: string) => boolean;
}): PaneDeps {
  return {
    api: paneApi,
    makeChannel: makeEventChannel,
    newId: () => crypto.randomUUID(),
    clock: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
    ...p,
  };
}
