// The page's only door to the back end. Everything about the window shell's
// transport lives here so that adapting to its protocol touches one file.

interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (payload: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __BRACKWEN_IPC__?: Transport;
  }
}

function transport(): Transport {
  const t = typeof window !== "undefined" ? window.__BRACKWEN_IPC__ : undefined;
  if (!t) throw new Error("The window shell bridge is not available");
  return t;
}

/** True when the page runs inside the desktop window (not a plain browser). */
export function inShell(): boolean {
  return typeof window !== "undefined" && window.__BRACKWEN_IPC__ !== undefined;
}

/** Calls a command; rejects with the back end's error value (a text, or an object for the remote editor). */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let t: Transport;
  try {
    t = transport();
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
  return t.invoke(cmd, args) as Promise<T>;
}

export class Channel<T> {
  readonly id: number;
  #handler: (message: T) => void = () => {};

  constructor() {
    this.id = transport().registerCallback((payload) => this.#handler(payload as T));
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  /** Stops delivery; messages arriving later are dropped by the shell. */
  close(): void {
    this.#handler = () => {};
    transport().unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  const t = transport();
  const handler = t.registerCallback((payload) => cb(payload as T));
  let eventId: number;
  try {
    eventId = (await t.invoke("plugin:event|listen", { event, handler })) as number;
  } catch (e) {
    t.unregisterCallback(handler);
    throw e;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    t.unregisterCallback(handler);
    void t.invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

const windowOp = <T = void>(op: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${op}`, { label: "main", ...args });

export const windowClose = () => windowOp("close");
export const windowMinimize = () => windowOp("minimize");
export const windowToggleMaximize = () => windowOp("toggle_maximize");
export const windowStartDragging = () => windowOp("start_dragging");
export const windowShow = () => windowOp("show");
export const windowSetFocus = () => windowOp("set_focus");
export const windowIsFullscreen = () => windowOp<boolean>("is_fullscreen");
export const windowSetFullscreen = (value: boolean) => windowOp("set_fullscreen", { value });
export const windowIsMaximized = () => windowOp<boolean>("is_maximized");
