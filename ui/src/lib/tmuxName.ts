// A tmux session's name as lists and tab titles show it: control characters
// become spaces, trimmed, at most 120 characters; its id when nothing is left.
export function tmuxDisplayName(name: string, id: string): string {
  const clean = Array.from(name.replace(/[\u0000-\u001f\u007f]/g, " ").trim()).slice(0, 120).join("");
  return clean || id;
}
