// Derived values of the host library: addresses, routes, folder paths, search.
import type { FolderEntry, HostEntry, HostProtocol } from "../api/records";

export function defaultPort(protocol: HostProtocol, ftpsImplicit: boolean): number {
  if (protocol === "ssh") return 22;
  if (protocol === "ftps" && ftpsImplicit) return 990;
  return 21;
}

export function formatHostName(host: string): string {
  const bracketed = host.startsWith("[") && host.endsWith("]");
  return host.includes(":") && !bracketed ? `[${host}]` : host;
}

export function hostAddress(h: Pick<HostEntry, "username" | "host" | "port" | "protocol" | "ftpsImplicit">): string {
  const user = h.username ? `${h.username}@` : "";
  const port = h.port !== defaultPort(h.protocol, h.ftpsImplicit) ? `:${h.port}` : "";
  return `${user}${formatHostName(h.host)}${port}`;
}

export function hostRoute(h: Pick<HostEntry, "protocol" | "proxyJump">): string | null {
  if (h.protocol !== "ssh" || !h.proxyJump) return null;
  const text = h.proxyJump.trim();
  if (!text || text.toLowerCase() === "none") return null;
  return h.proxyJump;
}

/**
 * The saved SSH hosts whose route names `target` by its label: deleting it
 * leaves them a hop that no longer resolves (aliases compare ignoring ASCII case).
 */
export function hostsRoutedThrough(target: HostEntry, hosts: HostEntry[]): HostEntry[] {
  if (target.protocol !== "ssh") return [];
  const alias = asciiLower(target.label);
  return hosts.filter((h) => h.id !== target.id && (hostRoute(h) ?? "").split(",").some((hop) => hopAlias(hop) === alias));
}

/** The host part of a route hop without scheme, user and port; an IPv6 address in brackets is no alias. */
function hopAlias(hop: string): string | null {
  let text = hop.trim();
  if (text.toLowerCase().startsWith("ssh://")) text = text.slice(6);
  text = text.slice(text.lastIndexOf("@") + 1);
  if (text.startsWith("[")) return null;
  const colon = text.indexOf(":");
  return asciiLower(colon < 0 ? text : text.slice(0, colon));
}

/** Lower case for A–Z only, as the back end folds names; other letters stay as they are. */
export const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function folderPath(folderId: string, folders: FolderEntry[]): string {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  const seen = new Set<string>();
  let cur = byId.get(folderId);
  while (cur && !seen.has(cur.id)) {
    seen.add(cur.id);
    names.unshift(cur.name);
    cur = cur.parentId ? byId.get(cur.parentId) : undefined;
  }
  return names.join(" / ");
}

export function searchText(h: HostEntry, folders: FolderEntry[]): string {
  return [
    h.label,
    h.host,
    hostAddress(h),
    h.protocol,
    h.group,
    h.folderId ? folderPath(h.folderId, folders) : "",
    hostRoute(h) ?? "",
  ]
    .join(" ")
    .toLowerCase();
}

export function matchesSearch(h: HostEntry, folders: FolderEntry[], query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const text = searchText(h, folders);
  return words.every((w) => text.includes(w));
}

export type ProtocolFilter = "all" | "ssh" | "ftp";

export function matchesProtocol(h: HostEntry, filter: ProtocolFilter): boolean {
  if (filter === "all") return true;
  if (filter === "ssh") return h.protocol === "ssh";
  return h.protocol === "ftp" || h.protocol === "ftps";
}

/** Subfolder ids of `folderId`, itself included, safe against parent cycles. */
export function folderSubtree(folderId: string, folders: FolderEntry[]): Set<string> {
  const out = new Set<string>([folderId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId && out.has(f.parentId) && !out.has(f.id)) {
        out.add(f.id);
        grew = true;
      }
    }
  }
  return out;
}

export function hostsInFolderTree(folderId: string, hosts: HostEntry[], folders: FolderEntry[]): HostEntry[] {
  const ids = folderSubtree(folderId, folders);
  return hosts.filter((h) => h.folderId !== null && ids.has(h.folderId));
}

/** Hosts without a folder, or whose folder no longer exists. */
export function ungroupedHosts(hosts: HostEntry[], folders: FolderEntry[]): HostEntry[] {
  const known = new Set(folders.map((f) => f.id));
  return hosts.filter((h) => !h.folderId || !known.has(h.folderId));
}

export const UNGROUPED = "\u0000ungrouped";

/** Overview groups: folder path, else a non-default group text, else ungrouped (last). */
export function overviewGroups(hosts: HostEntry[], folders: FolderEntry[]): [string, HostEntry[]][] {
  const known = new Set(folders.map((f) => f.id));
  const groups = new Map<string, HostEntry[]>();
  for (const h of hosts) {
    let key = UNGROUPED;
    // A folder id naming no folder (one deleted meanwhile) counts as no folder.
    if (h.folderId && known.has(h.folderId)) key = folderPath(h.folderId, folders);
    else if (h.group.trim() && h.group !== "Default") key = h.group;
    const list = groups.get(key) ?? [];
    list.push(h);
    groups.set(key, list);
  }
  return [...groups.entries()].sort(([a], [b]) => {
    if (a === UNGROUPED) return b === UNGROUPED ? 0 : 1;
    if (b === UNGROUPED) return -1;
    return a.localeCompare(b);
  });
}

export function launchLink(hostId: string): string {
  return `brackwen://open?profile=${hostId}`;
}
