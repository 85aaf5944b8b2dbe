// Saved one-line commands: the text rules shared with command packs, and
// reading the stored list without trusting it.
import { parseStoredJson } from "./storage";

export const MAX_QUICK_COMMANDS = 60;

export interface QuickCommand {
  id: string;
  name: string;
  command: string;
}

// Controls, and the line/paragraph separators and bidirectional overrides
// that would make a command read differently from what runs.
const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/;

export function isCommandText(text: unknown, max: number, allowBlank = false): text is string {
  if (typeof text !== "string" || [...text].length > max || FORBIDDEN.test(text)) return false;
  return allowBlank || text.trim().length > 0;
}

export function isQuickCommand(v: unknown): v is QuickCommand {
  const c = v as QuickCommand;
  return typeof v === "object" && v !== null && typeof c.id === "string" && c.id.length > 0 && c.id.length <= 64 &&
    isCommandText(c.name, 40) && isCommandText(c.command, 2048);
}

/** The stored list with invalid and repeated entries dropped. */
export function readQuickCommands(raw: string | null): QuickCommand[] {
  if (!raw) return [];
  const parsed = parseStoredJson(raw);
  if (!Array.isArray(parsed)) return [];
  const seen = new Set<string>();
  const out: QuickCommand[] = [];
  for (const v of parsed) {
    if (!isQuickCommand(v) || seen.has(v.id) || out.length >= MAX_QUICK_COMMANDS) continue;
    seen.add(v.id);
    out.push({ id: v.id, name: v.name, command: v.command });
  }
  return out;
}

/** The list with the draft added (no id) or replacing its entry, or why it was refused. */
export function withQuickCommand(
  list: QuickCommand[],
  draft: { id: string | null; name: string; command: string },
  newId: () => string,
): QuickCommand[] | "invalidName" | "invalidCommand" | "limit" {
  const name = draft.name.trim();
  if (!isCommandText(name, 40)) return "invalidName";
  if (!isCommandText(draft.command, 2048)) return "invalidCommand";
  if (draft.id !== null && list.some((c) => c.id === draft.id)) {
    return list.map((c) => (c.id === draft.id ? { id: c.id, name, command: draft.command } : c));
  }
  if (list.length >= MAX_QUICK_COMMANDS) return "limit";
  return [...list, { id: newId(), name, command: draft.command }];
}
