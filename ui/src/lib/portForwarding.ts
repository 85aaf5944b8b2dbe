// The port-forwarding view's logic: texts of a forward or proxy, the forms'
// checks, and the listing poll (both lists together, every 3 s while any
// exist, stopped by the first failure).
import type { LocalForwardInfo, Socks5ProxyInfo } from "../api/records";
import { errorText } from "./errors";

export const POLL_MS = 3000;

export interface ToolLists {
  forwards: LocalForwardInfo[];
  proxies: Socks5ProxyInfo[];
}

export function byLocalPort<T extends { localPort: number }>(items: T[]): T[] {
  return [...items].sort((a, b) => a.localPort - b.localPort);
}

export function localAddress(localPort: number): string {
  return `127.0.0.1:${localPort}`;
}

export function proxyAddress(p: Socks5ProxyInfo): string {
  return `socks5://127.0.0.1:${p.localPort}`;
}

/** The destination, an IPv6 address in brackets so its port stays apart. */
export function destination(f: LocalForwardInfo): string {
  const host = f.remoteHost.includes(":") ? `[${f.remoteHost}]` : f.remoteHost;
  return `${host}:${f.remotePort}`;
}

/** A port field: empty is 0 (any free port) where `emptyIsAny`, else a whole number 1–65535. */
export function parsePort(text: string, emptyIsAny: boolean): number | null {
  const t = text.trim();
  if (t === "") return emptyIsAny ? 0 : null;
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  if (n > 65535 || (n === 0 && !emptyIsAny)) return null;
  return n;
}

export interface ForwardForm {
  localPort: string;
  remoteHost: string;
  remotePort: string;
}
export const FORWARD_DEFAULTS: ForwardForm = { localPort: "", remoteHost: "127.0.0.1", remotePort: "" };
export const PROXY_DEFAULT_PORT = "1080";

/** The start arguments of a forward form, or the field that is wrong. */
export function readForwardForm(
  form: ForwardForm,
): { ok: true; localPort: number; remoteHost: string; remotePort: number } | { ok: false; field: keyof ForwardForm } {
  const localPort = parsePort(form.localPort, true);
  if (localPort === null) return { ok: false, field: "localPort" };
  if (form.remoteHost.trim() === "") return { ok: false, field: "remoteHost" };
  const remotePort = parsePort(form.remotePort, false);
  if (remotePort === null) return { ok: false, field: "remotePort" };
  return { ok: true, localPort, remoteHost: form.remoteHost, remotePort };
}

export interface PollerDeps {
  listForwards(sessionId: string): Promise<LocalForwardInfo[]>;
  listProxies(sessionId: string): Promise<Socks5ProxyInfo[]>;
  onLists(lists: ToolLists): void;
  onError(message: string): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}


/**
 * Fetches a session's lists now and again every 3 s while any forward or
 * proxy exists; a failure stops the polling. `refresh` fetches at once (after
 * a start or stop); `stop` ends it for good. Answers of a stopped poller or
 * of an older fetch are dropped.
 */
export function createToolPoller(sessionId: string, deps: PollerDeps) {
  let timer: unknown = null;
  let stopped = false;
  let generation = 0;

  const schedule = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = deps.setTimer(() => {
      timer = null;
      void fetchNow();
    }, POLL_MS);
  };

  const fetchNow = async () => {
    const mine = ++generation;
    if (timer !== null) {
      deps.clearTimer(timer);
      timer = null;
    }
    try {
      const [forwards, proxies] = await Promise.all([deps.listForwards(sessionId), deps.listProxies(sessionId)]);
      if (stopped || mine !== generation) return;
      deps.onLists({ forwards: byLocalPort(forwards), proxies: byLocalPort(proxies) });
      if (forwards.length + proxies.length > 0) schedule();
    } catch (e) {
      if (stopped || mine !== generation) return;
      deps.onError(errorText(e));
    }
  };

  return {
    refresh: fetchNow,
    stop() {
      stopped = true;
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
    },
  };
}
