// Search palette entries: matching tabs, hosts and actions, in that order.
import type { FolderEntry, HostEntry } from "../api/records";
import { hostAddress, matchesSearch } from "./hosts";

export type PaletteAction = "newLocal" | "quickConnect" | "newHost" | "linuxCommands" | "importProfiles" | "settings" | "toggleSync";

export interface ActionDef {
  id: PaletteAction;
  label: string;
  keywords: string[];
  /** False for a feature this build lacks: listed, greyed, not chosen. */
  available?: boolean;
}

export type PaletteEntry =
  | { kind: "tab"; id: string; title: string }
  | { kind: "host"; host: HostEntry; detail: string }
  | { kind: "action"; id: PaletteAction; label: string; available: boolean };

const CONTAINER_WORDS = ["k3s", "k8s", "kubernetes", "kubectl", "docker", "compose"];

export function paletteEntries(p: {
  query: string;
  tabs: { id: string; title: string }[];
  hosts: HostEntry[];
  folders: FolderEntry[];
  actions: ActionDef[];
  hasTerminals: boolean;
}): PaletteEntry[] {
  const q = p.query.trim().toLowerCase();
  const words = q.split(/\s+/).filter(Boolean);
  const out: PaletteEntry[] = [];
  for (const tab of p.tabs.filter((t) => words.every((w) => t.title.toLowerCase().includes(w))).slice(0, 6)) {
    out.push({ kind: "tab", id: tab.id, title: tab.title });
  }
  for (const h of p.hosts.filter((h) => matchesSearch(h, p.folders, q)).slice(0, 12)) {
    out.push({ kind: "host", host: h, detail: hostAddress(h) });
  }
  const containerHint = words.some((w) => CONTAINER_WORDS.includes(w));
  for (const a of p.actions) {
    if (a.id === "toggleSync" && !p.hasTerminals) continue;
    const hay = [a.label, ...a.keywords].join(" ").toLowerCase();
    const matches = words.every((w) => hay.includes(w)) || (a.id === "linuxCommands" && containerHint);
    if (matches) out.push({ kind: "action", id: a.id, label: a.label, available: a.available !== false });
  }
  return out;
}

/** The search the Linux commands dialog opens with: handed over when it names containers. */
export function linuxCommandsQuery(query: string): string {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  return words.some((w) => CONTAINER_WORDS.includes(w)) ? query.trim() : "";
}
