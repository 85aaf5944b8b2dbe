// The page's only door to the back end. In the desktop window it speaks the
// shell's bridge protocol (bridge.js); tests and the dev page install a
// stand-in transport as window.__BRACKWEN_IPC__ instead.

import * as shell from "../../bridge/bridge.js";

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

const SHELL_PROTOCOL = "brackwen-ui:";

function standIn(): Transport | undefined {
  return typeof window !== "undefined" ? window.__BRACKWEN_IPC__ : undefined;
}

function inDesktopWindow(): boolean {
  return typeof location !== "undefined" && location.protocol === SHELL_PROTOCOL;
}

/** True when the page runs inside the desktop window (or with a stand-in transport). */
export function inShell(): boolean {
  return standIn() !== undefined || inDesktopWindow();
}

function noBridge<T>(): Promise<T> {
  return Promise.reject("The window shell bridge is not available");
}

/** Calls a command; rejects with the back end's error value (a text, or an object for the remote editor). */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = standIn();
  if (t) return t.invoke(cmd, args) as Promise<T>;
  if (inDesktopWindow()) return shell.invoke(cmd, args) as Promise<T>;
  return noBridge<T>();
}

export class Channel<T> {
  readonly id: number;
  #handler: (message: T) => void = () => {};
  #close: () => void;

  constructor() {
    const t = standIn();
    if (t) {
      const id = t.registerCallback((payload) => this.#handler(payload as T));
      this.id = id;
      this.#close = () => t.unregisterCallback(id);
    } else if (inDesktopWindow()) {
      const ch = new shell.Channel((payload) => this.#handler(payload as T));
      this.id = ch.id;
      this.#close = () => ch.close();
    } else {
      throw new Error("The window shell bridge is not available");
    }
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  /** Stops delivery; messages arriving later are dropped. */
  close(): void {
    this.#handler = () => {};
    this.#close();
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  const t = standIn();
  if (!t) {
    if (!inDesktopWindow()) return noBridge();
    return shell.listen(event, (e) => cb(e.payload as T));
  }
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
  if (!standIn() && inDesktopWindow()) return shell.openFileDialog(options);
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

type WindowOp = Exclude<keyof typeof shell.appWindow, "setFullscreen">;

const windowOp = <T = void>(op: string, shellOp: WindowOp): Promise<T> => {
  if (!standIn() && inDesktopWindow()) return shell.appWindow[shellOp]() as Promise<T>;
  return invoke<T>(`plugin:window|${op}`, { label: "main" });
};

export const windowClose = () => windowOp("close", "close");
export const windowMinimize = () => windowOp("minimize", "minimize");
export const windowToggleMaximize = () => windowOp("toggle_maximize", "toggleMaximize");
export const windowStartDragging = () => windowOp("start_dragging", "startDragging");
export const windowShow = () => windowOp("show", "show");
export const windowSetFocus = () => windowOp("set_focus", "setFocus");
export const windowIsFullscreen = () => windowOp<boolean>("is_fullscreen", "isFullscreen");
export const windowSetFullscreen = (value: boolean): Promise<void> => {
  if (!standIn() && inDesktopWindow()) return shell.appWindow.setFullscreen(value) as Promise<void>;
  return invoke<void>("plugin:window|set_fullscreen", { label: "main", value });
};
export const windowIsMaximized = () => windowOp<boolean>("is_maximized", "isMaximized");

/** Tells the window shell how much terminal output the page holds undrawn (flow control). */
export function reportBacklog(bytes: number): void {
  if (!standIn() && inDesktopWindow()) shell.reportBacklog(bytes);
}

/** Asks the user where to save `text` (proposing `defaultName`) and writes it; the path, or null when cancelled. */
export function saveTextFile(defaultName: string, text: string): Promise<string | null> {
  if (!standIn() && inDesktopWindow()) return shell.saveTextFile({ defaultName, text }) as Promise<string | null>;
  return invoke<string | null>("plugin:dialog|save", { defaultName, text });
}
