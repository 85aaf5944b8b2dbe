// Command packs: a user's JSON file of prepared commands with parameters.
// A prepared command is only ever inserted, never run on its own.
import { parseStoredJson } from "./storage";
import { isCommandText } from "./quickCommands";

export const MAX_PACK_BYTES = 64 * 1024;
export const MAX_PACKS = 12;

export const PACK_TEXTS = {
  file: "Choose a UTF-8 command pack JSON file up to 64 KiB. Version 1 supports up to 30 commands.",
  command: (n: number) => `Check command ${n}. Use a unique name, a description, an executable and declared parameters.`,
  limit: (n: number) => `Remove a saved pack to stay within the ${n}-pack limit.`,
} as const;

export interface PackParameter {
  name: string;
  label: string;
  defaultValue?: string;
}
export interface PackCommand {
  name: string;
  description: string;
  command: string;
  args: string[];
  parameters: PackParameter[];
}
export interface CommandPack {
  version: 1;
  name: string;
  commands: PackCommand[];
}

const EXECUTABLE = /^[./]*[A-Za-z0-9_][A-Za-z0-9_.+/-]*$/;
const PLACEHOLDER = /^\{\{([A-Za-z_][A-Za-z0-9_]{0,31})\}\}$/;
const PARAMETER = /^[A-Za-z_][A-Za-z0-9_]{0,31}$/;
const SAFE_WORD = /^[A-Za-z0-9_.,/:@%+=-]+$/;

function checkCommand(v: unknown): PackCommand | null {
  const c = v as Record<string, unknown>;
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  if (!isCommandText(c.name, 40) || !isCommandText(c.description, 200)) return null;
  if (typeof c.command !== "string" || c.command.length > 160 || !EXECUTABLE.test(c.command)) return null;
  const args = c.args ?? [];
  const parameters = c.parameters ?? [];
  if (!Array.isArray(args) || args.length > 40 || !Array.isArray(parameters) || parameters.length > 8) return null;
  const used = new Set<string>();
  for (const a of args) {
    if (!isCommandText(a, 512, true)) return null;
    const p = PLACEHOLDER.exec(a);
    if (p) used.add(p[1]);
    else if (a.includes("{{") || a.includes("}}")) return null;
  }
  const declared = new Set<string>();
  const params: PackParameter[] = [];
  for (const p of parameters as Record<string, unknown>[]) {
    if (typeof p !== "object" || p === null || typeof p.name !== "string" || !PARAMETER.test(p.name)) return null;
    if (declared.has(p.name) || !isCommandText(p.label, 50)) return null;
    if (p.defaultValue !== undefined && !isCommandText(p.defaultValue, 256, true)) return null;
    declared.add(p.name);
    params.push({ name: p.name, label: p.label as string, ...(p.defaultValue !== undefined ? { defaultValue: p.defaultValue as string } : {}) });
  }
  if (used.size !== declared.size || [...used].some((u) => !declared.has(u))) return null;
  if ([...[c.command, ...(args as string[])].join(" ")].length > 2048) return null;
  return { name: c.name as string, description: c.description as string, command: c.command, args: args as string[], parameters: params };
}

/** A pack from its file's bytes, or the text to show. */
export function readPackFile(bytes: Uint8Array): CommandPack | { error: string } {
  const fail = { error: PACK_TEXTS.file };
  if (bytes.length > MAX_PACK_BYTES) return fail;
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder("utf-8", { fatal: true, ignoreBOM: false }).decode(bytes));
  } catch {
    return fail;
  }
  return checkPack(value);
}

export function checkPack(value: unknown): CommandPack | { error: string } {
  const fail = { error: PACK_TEXTS.file };
  const p = value as Record<string, unknown>;
  if (typeof value !== "object" || value === null || Array.isArray(value) || p.version !== 1) return fail;
  if (!isCommandText(p.name, 60) || !Array.isArray(p.commands) || p.commands.length < 1 || p.commands.length > 30) return fail;
  const names = new Set<string>();
  const commands: PackCommand[] = [];
  for (let i = 0; i < p.commands.length; i++) {
    const c = checkCommand(p.commands[i]);
    if (!c || names.has(c.name.toLowerCase())) return { error: PACK_TEXTS.command(i + 1) };
    names.add(c.name.toLowerCase());
    commands.push(c);
  }
  return { version: 1, name: p.name as string, commands };
}

/** One word for a POSIX shell: safe words as they are, the rest single-quoted. */
export function shellQuote(word: string): string {
  if (SAFE_WORD.test(word)) return word;
  return `'${word.replace(/'/g, "'\\''")}'`;
}

/** The command line with the values in place, or null when it breaks the text rules. */
export function buildPackCommand(c: PackCommand, values: Record<string, string>): string | null {
  const words = [c.command];
  for (const a of c.args) {
    const p = PLACEHOLDER.exec(a);
    if (p) {
      const v = values[p[1]] ?? "";
      if ([...v].length > 256) return null;
      words.push(shellQuote(v));
    } else {
      words.push(shellQuote(a));
    }
  }
  const line = words.join(" ");
  return isCommandText(line, 2048) ? line : null;
}

/** Saves a pack, replacing the one of the same name (ignoring case). */
export function withPack(packs: CommandPack[], pack: CommandPack): CommandPack[] | { error: string } {
  const at = packs.findIndex((p) => p.name.toLowerCase() === pack.name.toLowerCase());
  if (at >= 0) return packs.map((p, i) => (i === at ? pack : p));
  if (packs.length >= MAX_PACKS) return { error: PACK_TEXTS.limit(MAX_PACKS) };
  return [...packs, pack];
}

/** The stored packs; too large a text or an invalid pack is ignored. */
export function readPacks(raw: string | null): CommandPack[] {
  if (!raw || raw.length > MAX_PACKS * MAX_PACK_BYTES) return [];
  const parsed = parseStoredJson(raw);
  if (!Array.isArray(parsed)) return [];
  const out: CommandPack[] = [];
  for (const v of parsed) {
    const p = checkPack(v);
    if (!("error" in p) && out.length < MAX_PACKS) out.push(p);
  }
  return out;
}
