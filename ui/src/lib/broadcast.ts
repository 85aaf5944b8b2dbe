// Synchronized input helpers: target sessions and the command history.

export const MAX_HISTORY = 40;

/** Newest first, each command once. */
export function pushHistory(history: string[], command: string): string[] {
  if (!command.trim()) return history;
  return [command, ...history.filter((c) => c !== command)].slice(0, MAX_HISTORY);
}

/** The sessions a pane's keystroke reaches: its own and every target's, each once. */
export function broadcastSessionIds(ownSessionId: string, targetSessionIds: (string | null | undefined)[]): string[] {
  const out = [ownSessionId];
  for (const id of targetSessionIds) if (id && !out.includes(id)) out.push(id);
  return out;
}
