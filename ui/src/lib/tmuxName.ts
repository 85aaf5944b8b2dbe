// A tmux session's name as lists and tab titles show it: control characters
// (C0, DEL and C1, none of which shows as a character) become spaces,
// trimmed, at most 120 characters; its id when nothing is left.
export function tmuxDisplayName(name: string, id: string): string {
  const clean = Array.from(name.replace(/\p{Cc}/gu, " ").trim()).slice(0, 120).join("");
  return clean || id;
}
