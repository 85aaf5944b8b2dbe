// One terminal pane's connection: attempts, the output channel, stale-result
// guarding, host-key challenges and automatic reconnect.
import type { ConnectionStage, HostKeyChallenge, QuickConnectConfig, SessionEvent, TmuxAttachment } from "../api/records";
import { errorText } from "./errors";

export const HOST_KEY_PREFIX = "HOST_KEY_CHALLENGE:";
export const TRANSIENT_PREFIX = "SSH_TRANSIENT_CONNECT:";
export const RECONNECT_DELAY_SECONDS = 5;
export const MAX_RECONNECT_ATTEMPTS = 3;
/** Leave the alternate screen and reset modes so a new shell starts clean. */
export const TERMINAL_RESET_SEQUENCE = "\x1b7\x1b[?1049l\x1b[!p";

export interface PaneSpec {
  protocol: "local" | "ssh";
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  tmuxAttachment: TmuxAttachment | null;
}

export interface PaneTerminal {
  write(bytes: Uint8Array): void;
  writeText(text: string): void;
  notice(text: string, tone: "grey" | "red"): void;
  size(): { cols: number; rows: number } | null;
  focusIfActive(): void;
}

export interface EventChannel {
  onmessage: (message: SessionEvent) => void;
  close(): void;
}

export interface PaneApi {
  connectSsh(args: {
    hostId: string | null;
    quickConfig: QuickConnectConfig | null;
    authAttemptId: string | null;
    cols: number;
    rows: number;
    onEvent: EventChannel;
  }): Promise<string>;
  connectLocalShell(cols: number, rows: number, onEvent: EventChannel): Promise<string>;
  attachTmuxSession(args: { sourceSessionId: string; tmuxId: string; cols: number; rows: number; onEvent: EventChannel }): Promise<string>;
  cancelSshAttempt(id: string): Promise<unknown>;
  closeSession(sessionId: string): Promise<unknown>;
  resizeSession(sessionId: string, cols: number, rows: number): Promise<unknown>;
  trustHostKey(hostPort: string, algorithm: string, fingerprint: string): Promise<unknown>;
}

export interface PaneTexts {
  connecting: string;
  sessionClosed: string;
  tmuxClosed: string;
  tmuxSourceEnded: string;
  /** For the back end's "TMUX_UNAVAILABLE" and "TMUX_ATTACH_FAILED" failures. */
  tmuxUnavailable: string;
  tmuxAttachFailed: (detail: string) => string;
  connectionError: string;
  /** Written into the pane when the user closes a changed-key warning. */
  hostKeyChanged: string;
  /** Written into the pane when the user does not trust an unknown key. */
  hostKeyNotTrusted: string;
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PaneDeps {
  api: PaneApi;
  makeChannel(): EventChannel;
  newId(): string;
  clock: Clock;
  autoReconnect(): boolean;
  tmuxSourceLive(sourceSessionId: string): boolean;
  texts: PaneTexts;
}

export interface RouteStep {
  stage: ConnectionStage;
  host: string;
  port: number;
  hop: number;
  total: number;
}

export type PaneState = "connecting" | "connected" | "closed" | "error";

export interface PaneView {
  state: PaneState;
  message: string | null;
  sessionId: string | null;
  route: RouteStep[];
  challenge: HostKeyChallenge | null;
  /** Countdown of a scheduled automatic reconnect. */
  reconnect: { attempt: number; remaining: number } | null;
}

export function parseHostKeyChallenge(error: string): HostKeyChallenge | null {
  if (!error.startsWith(HOST_KEY_PREFIX)) return null;
  let value: unknown;
  try {
    value = JSON.parse(error.slice(HOST_KEY_PREFIX.length));
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (v.status !== "unknown" && v.status !== "mismatch") return null;
  if (typeof v.hostPort !== "string" || typeof v.algorithm !== "string" || typeof v.fingerprint !== "string") return null;
  return {
    status: v.status,
    hostPort: v.hostPort,
    algorithm: v.algorithm,
    fingerprint: v.fingerprint,
    expectedFingerprint: typeof v.expectedFingerprint === "string" ? v.expectedFingerprint : null,
    ...(typeof v.hop === "number" ? { hop: v.hop } : {}),
    ...(typeof v.total === "number" ? { total: v.total } : {}),
  };
}

export function stripTransient(error: string): string {
  return error.startsWith(TRANSIENT_PREFIX) ? error.slice(TRANSIENT_PREFIX.length).trimStart() : error;
}

const TMUX_UNAVAILABLE = "TMUX_UNAVAILABLE";
const TMUX_ATTACH_FAILED = "TMUX_ATTACH_FAILED";

/** A failure as the pane says it: the back end's tmux markers become their texts. */
export function shownFailure(error: string, texts: Pick<PaneTexts, "tmuxUnavailable" | "tmuxAttachFailed">): string {
  if (error.startsWith(TMUX_UNAVAILABLE)) return texts.tmuxUnavailable;
  if (error.startsWith(TMUX_ATTACH_FAILED)) return texts.tmuxAttachFailed(error.slice(TMUX_ATTACH_FAILED.length).replace(/^:\s*/, ""));
  return stripTransient(error);
}

export class PaneConnection {
  #view: PaneView = { state: "connecting", message: null, sessionId: null, route: [], challenge: null, reconnect: null };
  #listeners = new Set<(v: PaneView) => void>();
  #generation = 0;
  #disposed = false;
  #pendingAttempt: string | null = null;
  #channel: EventChannel | null = null;
  #hadSession = false;
  #countdown: unknown = null;
  #lastSize: { cols: number; rows: number } | null = null;

  constructor(
    private spec: PaneSpec,
    private readonly terminal: PaneTerminal,
    private readonly deps: PaneDeps,
  ) {}

  get view(): PaneView {
    return this.#view;
  }

  subscribe(fn: (v: PaneView) => void): () => void {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  #set(patch: Partial<PaneView>): void {
    this.#view = { ...this.#view, ...patch };
    for (const fn of this.#listeners) fn(this.#view);
  }

  get isSsh(): boolean {
    return this.spec.protocol === "ssh" && !this.spec.tmuxAttachment;
  }

  /** Starts a (re)connection; `autoAttempt` is the automatic attempt number, 0 for a manual one. */
  connect(autoAttempt = 0): void {
    if (this.#disposed) return;
    this.#stopCountdown();
    this.#teardown();
    if (this.#hadSession) this.terminal.writeText(TERMINAL_RESET_SEQUENCE);
    const gen = ++this.#generation;
    const attemptId = this.isSsh ? this.deps.newId() : null;
    this.#pendingAttempt = attemptId;
    this.#set({ state: "connecting", message: this.deps.texts.connecting, route: [], challenge: null, sessionId: null });

    const channel = this.deps.makeChannel();
    this.#channel = channel;
    let ended = false;
    let connected = false;
    channel.onmessage = (msg) => {
      if (gen !== this.#generation || this.#disposed) return;
      if (msg.type === "data") {
        this.terminal.write(msg.bytes instanceof Uint8Array ? msg.bytes : Uint8Array.from(msg.bytes));
      } else if (msg.type === "sshRoute") {
        const { stage, host, port, hop, total } = msg;
        this.#set({ route: [...this.#view.route, { stage, host, port, hop, total }] });
      } else if (msg.state === "connected") {
        connected = true;
        this.#hadSession = true;
        this.#set({ state: "connected", message: msg.message });
      } else if (msg.state === "closed" || msg.state === "error") {
        ended = true;
        const sessionId = this.#view.sessionId;
        if (sessionId) void this.deps.api.closeSession(sessionId).catch(() => {});
        const text = msg.message !== null && msg.message !== undefined
          ? shownFailure(msg.message, this.deps.texts)
          : this.spec.tmuxAttachment ? this.deps.texts.tmuxClosed : this.deps.texts.sessionClosed;
        this.terminal.notice(text, "grey");
        this.#set({ state: msg.state, message: text, sessionId: null });
        if (this.isSsh && (connected || this.#hadSession) && msg.retryable === true) this.#schedule(1);
      }
    };

    const size = this.terminal.size() ?? { cols: 80, rows: 24 };
    this.#lastSize = size;
    let call: Promise<string>;
    const tmux = this.spec.tmuxAttachment;
    if (this.spec.protocol === "local") {
      call = this.deps.api.connectLocalShell(size.cols, size.rows, channel);
    } else if (tmux) {
      call = this.deps.tmuxSourceLive(tmux.sourceSessionId)
        ? this.deps.api.attachTmuxSession({ sourceSessionId: tmux.sourceSessionId, tmuxId: tmux.tmuxId, cols: size.cols, rows: size.rows, onEvent: channel })
        : Promise.reject(this.deps.texts.tmuxSourceEnded);
    } else {
      call = this.deps.api.connectSsh({
        hostId: this.spec.hostId,
        quickConfig: this.spec.hostId ? null : this.spec.quickConfig,
        authAttemptId: attemptId,
        cols: size.cols,
        rows: size.rows,
        onEvent: channel,
      });
    }

    call.then(
      (sessionId) => {
        if (gen !== this.#generation || this.#disposed || ended) {
          // A late session nobody will use: end it at once.
          void this.deps.api.closeSession(sessionId).catch(() => {});
          return;
        }
        this.#pendingAttempt = null;
        this.#hadSession = true;
        this.#set({ state: "connected", sessionId, message: null });
        const now = this.terminal.size();
        if (now && (now.cols !== size.cols || now.rows !== size.rows)) this.resized(now.cols, now.rows);
        this.terminal.focusIfActive();
      },
      (err: unknown) => {
        if (gen !== this.#generation || this.#disposed) return;
        this.#pendingAttempt = null;
        const text = errorText(err);
        const challenge = parseHostKeyChallenge(text);
        if (challenge) {
          this.#set({ state: "error", challenge, message: null });
          return;
        }
        const shown = shownFailure(text, this.deps.texts);
        this.terminal.notice(`${this.deps.texts.connectionError}${shown}`, "red");
        this.#set({ state: "error", message: shown });
        if (autoAttempt > 0 && text.startsWith(TRANSIENT_PREFIX)) this.#schedule(autoAttempt + 1);
      },
    );
  }

  /** The terminal changed size; a live session is told, otherwise the size is used at connect. */
  resized(cols: number, rows: number): void {
    const sessionId = this.#view.sessionId;
    this.#lastSize = { cols, rows };
    if (sessionId && this.#view.state === "connected") {
      void this.deps.api.resizeSession(sessionId, cols, rows).catch(() => {});
    }
  }

  async trustAndConnect(): Promise<void> {
    const challenge = this.#view.challenge;
    if (!challenge || challenge.status !== "unknown") return;
    // Connecting from here on: a files view of the host waits to ride on this pane.
    this.#set({ challenge: null, state: "connecting", message: this.deps.texts.connecting });
    try {
      await this.deps.api.trustHostKey(challenge.hostPort, challenge.algorithm, challenge.fingerprint);
    } catch (err) {
      const text = errorText(err);
      this.terminal.notice(`${this.deps.texts.connectionError}${text}`, "red");
      this.#set({ state: "error", message: text });
      return;
    }
    this.connect();
  }

  /** A key was trusted elsewhere: a pane that asks about that same key connects again. */
  keyTrusted(key: Pick<HostKeyChallenge, "hostPort" | "algorithm" | "fingerprint">): void {
    const c = this.#view.challenge;
    if (c && c.hostPort === key.hostPort && c.algorithm === key.algorithm && c.fingerprint === key.fingerprint) this.connect();
  }

  /** A write to the session failed: the pane shows the error; input is not retried. */
  /**
   * A write to `sessionId` failed. Typed just as the session ended (a tmux
   * detach, a shell's exit), the failure is moot: the end already says why.
   */
  writeFailed(text: string, sessionId: string): void {
    if (this.#disposed || this.#view.state !== "connected" || this.#view.sessionId !== sessionId) return;
    this.#set({ state: "error", message: text });
  }

  /** The user closed the host-key dialog without trusting: the pane says why it stays empty. */
  dismissChallenge(): void {
    const challenge = this.#view.challenge;
    if (!challenge) return;
    const text = challenge.status === "mismatch" ? this.deps.texts.hostKeyChanged : this.deps.texts.hostKeyNotTrusted;
    this.terminal.notice(text, "red");
    this.#set({ challenge: null, message: text });
  }

  reconnectNow(): void {
    const attempt = this.#view.reconnect?.attempt ?? 0;
    this.connect(attempt);
  }

  cancelReconnect(): void {
    this.#stopCountdown();
  }

  /** The auto-reconnect preference was switched off. */
  preferenceChanged(): void {
    if (!this.deps.autoReconnect()) this.#stopCountdown();
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#stopCountdown();
    this.#teardown();
    this.#disposed = true;
    this.#generation++;
    this.#listeners.clear();
  }

  get lastSize(): { cols: number; rows: number } | null {
    return this.#lastSize;
  }

  #teardown(): void {
    if (this.#pendingAttempt) {
      void this.deps.api.cancelSshAttempt(this.#pendingAttempt).catch(() => {});
      this.#pendingAttempt = null;
    }
    const sessionId = this.#view.sessionId;
    if (sessionId) {
      void this.deps.api.closeSession(sessionId).catch(() => {});
      this.#view = { ...this.#view, sessionId: null };
    }
    this.#channel?.close();
    this.#channel = null;
  }

  #schedule(attempt: number): void {
    if (attempt > MAX_RECONNECT_ATTEMPTS || !this.deps.autoReconnect() || this.#disposed) {
      this.#stopCountdown();
      return;
    }
    this.#stopCountdown();
    let remaining = RECONNECT_DELAY_SECONDS;
    this.#set({ reconnect: { attempt, remaining } });
    const tick = () => {
      remaining -= 1;
      if (remaining > 0) {
        this.#set({ reconnect: { attempt, remaining } });
        this.#countdown = this.deps.clock.setTimeout(tick, 1000);
        return;
      }
      this.#countdown = null;
      this.#set({ reconnect: null });
      if (!this.deps.autoReconnect() || this.#disposed) return;
      this.connect(attempt);
    };
    this.#countdown = this.deps.clock.setTimeout(tick, 1000);
  }

  #stopCountdown(): void {
    if (this.#countdown !== null) this.deps.clock.clearTimeout(this.#countdown);
    this.#countdown = null;
    if (this.#view.reconnect) this.#set({ reconnect: null });
  }
}
