// The page's only door to the back end: the shell's bridge protocol
// (bridge.js). Tests and the dev screenshot tool play the shell's side of
// that same protocol; there is no other way in.

import * as shell from "../../bridge/bridge.js";

const SHELL_PROTOCOL = "brackwen-ui:";

// Set only by the dev screenshot build, whose page is served over http with
// a pretend shell; a release build folds it to false.
declare const __BRACKWEN_DEV_SHELL__: boolean;
const devShell = typeof __BRACKWEN_DEV_SHELL__ !== "undefined" && __BRACKWEN_DEV_SHELL__;

/** True when the page runs inside the desktop window. */
export function inShell(): boolean {
  return devShell || (typeof location !== "undefined" && location.protocol === SHELL_PROTOCOL);
}

function noBridge<T>(): Promise<T> {
  return Promise.reject("The window shell bridge is not available");
}

/** Calls a command; rejects with the back end's error value (a text, or an object for the remote editor). */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return inShell() ? (shell.invoke(cmd, args) as Promise<T>) : noBridge<T>();
}

export class Channel<T> {
  readonly id: number;
  #handler: (message: T) => void = () => {};
  #channel: shell.Channel;

  constructor() {
    if (!inShell()) throw new Error("The window shell bridge is not available");
    this.#channel = new shell.Channel((payload) => this.#handler(payload as T));
    this.id = this.#channel.id;
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  /** Stops delivery; messages arriving later are dropped. */
  close(): void {
    this.#handler = () => {};
    this.#channel.close();
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export async function listen<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  if (!inShell()) return noBridge();
  return shell.listen(event, (e) => cb(e.payload as T));
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return inShell() ? shell.openFileDialog(options) : noBridge();
}

type WindowOp = Exclude<keyof typeof shell.appWindow, "setFullscreen">;

const windowOp = <T = void>(op: WindowOp): Promise<T> =>
  inShell() ? (shell.appWindow[op]() as Promise<T>) : noBridge<T>();

export const windowClose = () => windowOp("close");
export const windowMinimize = () => windowOp("minimize");
export const windowToggleMaximize = () => windowOp("toggleMaximize");
export const windowStartDragging = () => windowOp("startDragging");
export const windowShow = () => windowOp("show");
export const windowSetFocus = () => windowOp("setFocus");
export const windowIsFullscreen = () => windowOp<boolean>("isFullscreen");
export const windowSetFullscreen = (value: boolean): Promise<void> =>
  inShell() ? (shell.appWindow.setFullscreen(value) as Promise<void>) : noBridge<void>();
export const windowIsMaximized = () => windowOp<boolean>("isMaximized");

/** Tells the window shell how much output of one channel its terminal holds undrawn (flow control). */
export function reportBacklog(channel: number, bytes: number): void {
  if (inShell()) shell.reportBacklog(channel, bytes);
}

/** An array for output, lent by the bridge's pool (give it back with releaseOutput). */
export const outputArray = (size: number): Uint8Array => shell.outputArray(size);

/** A terminal has taken in output it was handed: the array may carry the next output. */
export const releaseOutput = (bytes: Uint8Array): void => shell.releaseOutput(bytes);

/** The channel whose message the bridge is handing out right now (terminal output is written synchronously). */
export const deliveringChannel = (): number | null => shell.deliveringChannel();

/** Asks the user where to save `text` (proposing `defaultName`) and writes it; the path, or null when cancelled. */
export function saveTextFile(defaultName: string, text: string): Promise<string | null> {
  return inShell() ? (shell.saveTextFile({ defaultName, text }) as Promise<string | null>) : noBridge();
}
