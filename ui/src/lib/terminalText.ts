// Text work on terminal buffers: exports, recordings, log lines, pasting.

export function exportBaseName(title: string, now: Date): string {
  // Letters and decimal digits of every script stay, so a Chinese title names its file.
  const safe = title.replace(/[^\p{L}\p{Nd}_.-]+/gu, "_") || "session";
  const p = (n: number) => String(n).padStart(2, "0");
  const stamp = [now.getUTCFullYear(), p(now.getUTCMonth() + 1), p(now.getUTCDate()), p(now.getUTCHours()), p(now.getUTCMinutes()), p(now.getUTCSeconds())].join("-");
  return `${safe}-${stamp}`;
}

export function bufferExportText(lines: string[]): string {
  return lines.join("\n").replace(/\n+$/, "") + "\n";
}

/** Collects output as asciicast v2 events. */
export class CastRecorder {
  #events: [number, "o", string][] = [];
  #decoder = new TextDecoder("utf-8");
  readonly startedAt: number;
  readonly startedWall: number;

  constructor(private readonly now: () => number = () => performance.now(), wallClock: () => number = () => Date.now()) {
    this.startedAt = now();
    this.startedWall = Math.floor(wallClock() / 1000);
  }

  push(bytes: Uint8Array): void {
    const text = this.#decoder.decode(bytes, { stream: true });
    if (!text) return;
    const seconds = Math.round(((this.now() - this.startedAt) / 1000) * 10000) / 10000;
    this.#events.push([seconds, "o", text]);
  }

  finish(p: { cols?: number; rows?: number; title: string }): string {
    const header = { version: 2, width: p.cols || 80, height: p.rows || 24, timestamp: this.startedWall, title: p.title };
    return [JSON.stringify(header), ...this.#events.map((e) => JSON.stringify(e))].join("\n") + "\n";
  }
}

const ERROR_WORDS = /\b(?:err|errors?|fatal|panic(?:ked)?|fail(?:ed|ures?)?|traceback|exceptions?)\b|错误|异常|失败/i;
// Case matters here: "ValueError" is an identifier, "terror" is not.
const ERROR_IDENT = /[A-Za-z0-9_]+(?:Error|Exception)\b/;
const WARN_RE = /\b(?:warn(?:ing|ings)?|deprecated|deprecationwarning)\b|警告/i;

export type LogLevel = "error" | "warning" | null;

export function classifyLogLine(line: string): LogLevel {
  if (ERROR_WORDS.test(line) || ERROR_IDENT.test(line)) return "error";
  if (WARN_RE.test(line)) return "warning";
  return null;
}

export const PASTE_START = "\x1b[200~";
export const PASTE_END = "\x1b[201~";

export function insertionText(text: string, bracketed: boolean, run: boolean): string {
  return (bracketed ? PASTE_START + text + PASTE_END : text) + (run ? "\r" : "");
}

/** Recent output for the assistant: last 45 rows, blank rows dropped, at most 40 kept. */
export function recentOutput(lines: string[]): string {
  return lines.slice(-45).filter((l) => l.trim() !== "").slice(-40).join("\n");
}
