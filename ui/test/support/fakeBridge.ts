// The window shell's side of the bridge for tests: takes the page's calls
// off the wire (test/support/shellPage.ts), answers them from per-command handlers,
// and sends channel messages and events in the shell's own message texts.
import type { wire as Wire } from "./shellPage";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function shellWire(): typeof Wire {
  return (globalThis as unknown as { __shellWire: typeof Wire }).__shellWire;
}

function base64(bytes: ArrayLike<number>): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i] & 0xff);
  return btoa(binary);
}

/** A message as the window shell writes it when it runs scripts (page_messages.cpp). */
export function shellChannelMessage(channel: number, message: unknown): string {
  const m = message as { type?: string; bytes?: ArrayLike<number> };
  if (m && m.type === "data" && m.bytes) return `d${channel}:${base64(m.bytes)}`;
  return JSON.stringify({ kind: "channel", id: channel, message });
}

export class FakeBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();

  install(): this {
    // Under a DOM environment the window is already there.
    if (typeof window === "undefined") (globalThis as unknown as { window: unknown }).window = globalThis;
    shellWire().onPost = (text) => this.#call(text);
    return this;
  }

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Sends a message on a channel, given its JSON form ("__CHANNEL__:N") as the call carried it. */
  send(channelToken: unknown, message: unknown): void {
    const id = Number(String(channelToken).replace("__CHANNEL__:", ""));
    const m = message as { type?: string; bytes?: ArrayLike<number> };
    // Output comes as the window's web-process extension hands it over.
    if (m && m.type === "data" && m.bytes) shellWire().deliverBytes(id, Uint8Array.from(m.bytes));
    else shellWire().deliver([shellChannelMessage(id, message)]);
  }

  emit(event: string, payload: unknown): void {
    shellWire().deliver([JSON.stringify({ kind: "event", event, payload })]);
  }

  #call(text: string): void {
    const { id, cmd, args } = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    this.calls.push({ cmd, args });
    if (id === 0) return; // a notice, no answer
    const answer = (ok: boolean, value: unknown) =>
      shellWire().deliver([JSON.stringify({ kind: "answer", id, ok, value: value === undefined ? null : value })]);
    const h = this.handlers.get(cmd);
    let result: unknown = null;
    try {
      result = h ? h(args) : null;
    } catch (e) {
      queueMicrotask(() => answer(false, e));
      return;
    }
    Promise.resolve(result).then(
      (v) => answer(true, v),
      (e) => answer(false, e),
    );
  }
}
