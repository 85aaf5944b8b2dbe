// Types of the window bridge's page module (bridge.js).
export function invoke(cmd: string, args?: unknown): Promise<unknown>;
export class Channel {
  constructor(onmessage?: (message: unknown) => void);
  readonly id: number;
  onmessage: (message: unknown) => void;
  close(): void;
  toJSON(): string;
}
export function decodeBase64(text: string): Uint8Array;
export function listen(event: string, cb: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
export function saveTextFile(options: { defaultName: string; text: string }): Promise<unknown>;
export function reportBacklog(channel: number, bytes: number): void;
export function deliveringChannel(): number | null;
export function outputArray(size: number): Uint8Array;
export function releaseOutput(bytes: Uint8Array): void;
export function openFileDialog(options?: unknown): Promise<string | string[] | null>;
export const appWindow: {
  close(): Promise<unknown>;
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  startDragging(): Promise<unknown>;
  show(): Promise<unknown>;
  setFocus(): Promise<unknown>;
  isFullscreen(): Promise<unknown>;
  setFullscreen(fullscreen: boolean): Promise<unknown>;
  isMaximized(): Promise<unknown>;
};
