// Saved workspaces: the local library, building a document from hosts or from
// an open tab, and matching a document's profiles back to saved hosts.
import type { HostEntry } from "../api/records";
import { asciiLower } from "./hosts";
import type { PaneNode } from "./paneTree";
import { leaves } from "./paneTree";
import {
  checkWorkspace, hostLeaves, layoutOf, parseRoute, parseWorkspaceText, MAX_PANES,
  type RouteHop, type WorkspaceDocument, type WorkspaceNode, type WorkspaceProblem, type WorkspaceProfile,
} from "./workspaceDocument";

/** The checker's problems and the library's own, as codes the interface words. */
export type LibraryProblem =
  | WorkspaceProblem
  | { code: "libraryUnreadable" | "noSshTab" | "fileHostUnsaved" | "unsavedPanes" }
  | { code: "selectHosts"; max: number }
  | { code: "ambiguousAlias"; alias: string }
  | { code: "missingProfile" | "missingFileProfile" | "aliasConflict"; label: string };
const UNREADABLE: LibraryProblem = { code: "libraryUnreadable" };
const MAX_ID = 64;
const MAX_NAME = 80;

export interface LibraryEntry {
  id: string;
  workspace: WorkspaceDocument;
}

type Result<T> = T | { error: LibraryProblem };
export const isError = (v: unknown): v is { error: LibraryProblem } => {
  const error = typeof v === "object" && v !== null ? (v as { error?: unknown }).error : undefined;
  return typeof error === "object" && error !== null;
};

/** Entries that fail their check are dropped; a value that is no array at all is reported. */
export function parseLibrary(text: string | null): { entries: LibraryEntry[]; error: LibraryProblem | null } {
  if (text === null) return { entries: [], error: null };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { entries: [], error: UNREADABLE };
  }
  if (!Array.isArray(value)) return { entries: [], error: UNREADABLE };
  const seen = new Set<string>();
  const entries: LibraryEntry[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const { id, workspace } = item as Record<string, unknown>;
    if (typeof id !== "string" || id.length === 0 || id.length > MAX_ID || seen.has(id)) continue;
    const checked = checkWorkspace(workspace);
    if (isError(checked)) continue;
    seen.add(id);
    entries.push({ id, workspace: checked });
  }
  return { entries, error: null };
}

/** The form written to a workspace file: two-space indent and a final line break. */
export function exportText(doc: WorkspaceDocument): string {
  return `${JSON.stringify(doc, null, 2)}\n`;
}

// Key order and absent optional keys must not make two equal documents differ.
function canonical(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(canonical);
  if (typeof v === "object" && v !== null) {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) {
      const x = (v as Record<string, unknown>)[k];
      if (x !== undefined && x !== null && !(k === "proxyJump" && x === "")) out[k] = canonical(x);
    }
    return out;
  }
  return v;
}
export const sameDocument = (a: WorkspaceDocument, b: WorkspaceDocument) =>
  JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

export function addEntry(entries: LibraryEntry[], workspace: WorkspaceDocument, id: string): LibraryEntry[] {
  return [{ id, workspace }, ...entries.filter((e) => e.id !== id)];
}

export function replaceEntry(entries: LibraryEntry[], id: string, workspace: WorkspaceDocument): LibraryEntry[] {
  return addEntry(entries, workspace, id);
}

export function removeEntry(entries: LibraryEntry[], id: string): LibraryEntry[] {
  return entries.filter((e) => e.id !== id);
}

export function renameEntry(entries: LibraryEntry[], id: string, name: string): Result<LibraryEntry[]> {
  const entry = entries.find((e) => e.id === id);
  if (!entry) return entries;
  const checked = checkWorkspace({ ...entry.workspace, name: name.trim() });
  if (isError(checked)) return checked;
  return entries.map((e) => (e.id === id ? { id, workspace: checked } : e));
}

/** A chosen file's text: checked, then an identical entry is selected instead of added twice. */
export function importText(entries: LibraryEntry[], text: string, newId: string): Result<{ entries: LibraryEntry[]; selectedId: string }> {
  const doc = parseWorkspaceText(text);
  if (isError(doc)) return doc;
  const same = entries.find((e) => sameDocument(e.workspace, doc));
  if (same) return { entries, selectedId: same.id };
  return { entries: addEntry(entries, doc, newId), selectedId: newId };
}

// Building documents.

/** The first `n` characters, never half of one written as a surrogate pair. */
const firstChars = (text: string, n: number) => Array.from(text).slice(0, n).join("");

const isSsh = (h: HostEntry) => h.protocol === "ssh";

export function profileOf(h: HostEntry): WorkspaceProfile {
  const route = h.proxyJump?.trim() ?? "";
  const p: WorkspaceProfile = { label: h.label, host: h.host, port: h.port, username: h.username };
  if (route !== "" && route.toLowerCase() !== "none") p.proxyJump = h.proxyJump;
  return p;
}

const isAliasHop = (hop: RouteHop) => hop.user === undefined && hop.port === undefined;

/** The saved SSH hosts that routes name by label, as jump profiles; first hops are followed as the checker walks them. */
export function jumpProfilesFor(profiles: WorkspaceProfile[], hosts: HostEntry[]): Result<WorkspaceProfile[]> {
  const ssh = hosts.filter(isSsh);
  const found = new Map<string, WorkspaceProfile>();
  const followed = new Set<string>();
  const visit = (route: string | null | undefined): LibraryProblem | null => {
    const hops = parseRoute(route) ?? [];
    for (let i = 0; i < hops.length; i++) {
      if (!isAliasHop(hops[i])) continue;
      const key = asciiLower(hops[i].host);
      const named = ssh.filter((h) => asciiLower(h.label) === key);
      if (named.length > 1) return { code: "ambiguousAlias", alias: hops[i].host };
      if (named.length === 0) continue;
      if (!found.has(key)) found.set(key, profileOf(named[0]));
      if (i === 0 && !followed.has(key)) {
        followed.add(key);
        const inner = visit(named[0].proxyJump);
        if (inner) return inner;
      }
    }
    return null;
  };
  for (const p of profiles) {
    const failed = visit(p.proxyJump);
    if (failed) return { error: failed };
  }
  return [...found.values()];
}

/** "New workspace" from saved SSH hosts in the order picked. */
export function workspaceFromHosts(name: string, picked: HostEntry[], hosts: HostEntry[], remoteDir?: string): Result<WorkspaceDocument> {
  const ssh = picked.filter(isSsh);
  if (ssh.length === 0 || ssh.length !== picked.length || ssh.length > MAX_PANES) return { error: { code: "selectHosts", max: MAX_PANES } };
  const profiles = ssh.map(profileOf);
  const jumps = jumpProfilesFor(profiles, hosts);
  if (isError(jumps)) return jumps;
  const dir = remoteDir?.trim() || ssh[0].defaultRemoteDir || "";
  const doc: WorkspaceDocument = {
    format: "brackwen.workspace",
    version: 1,
    name: firstChars(name.trim(), MAX_NAME).trim(),
    viewMode: "split",
    fileHost: profiles[0],
    ...(dir ? { remoteDir: dir } : {}),
    activePane: 0,
    layout: layoutOf(profiles),
    ...(jumps.length ? { jumpProfiles: jumps } : {}),
  };
  return checkWorkspace(doc);
}

export interface TabShape {
  kind: "local" | "ssh" | "ftp";
  title: string;
  hostId: string | null;
  viewMode: "terminal" | "split" | "files";
  splitTree?: PaneNode;
  activePaneId: string | null;
}

/** "Save current tab": the tab's panes, splits and file host as a document; the reason when it cannot be. */
export function workspaceFromTab(tab: TabShape | undefined, hosts: HostEntry[], remoteDir: string | null): Result<WorkspaceDocument> {
  if (!tab || tab.kind !== "ssh" || !tab.splitTree) return { error: { code: "noSshTab" } };
  const byId = new Map(hosts.filter(isSsh).map((h) => [h.id, h]));
  const fileHost = tab.hostId ? byId.get(tab.hostId) : undefined;
  if (!fileHost) return { error: { code: "fileHostUnsaved" } };
  const panes = leaves(tab.splitTree);
  if (panes.some((l) => l.protocol !== "ssh" || !l.hostId || !byId.has(l.hostId) || l.tmuxAttachment))
    return { error: { code: "unsavedPanes" } };
  const convert = (n: PaneNode): WorkspaceNode =>
    n.kind === "pane"
      ? { kind: "host", profile: profileOf(byId.get(n.hostId!)!) }
      : { kind: "split", direction: n.direction, ratio: n.ratio, first: convert(n.first), second: convert(n.second) };
  const layout = convert(tab.splitTree);
  const profiles = [...hostLeaves(layout).map((l) => (l as { profile: WorkspaceProfile }).profile), profileOf(fileHost)];
  const jumps = jumpProfilesFor(profiles, hosts);
  if (isError(jumps)) return jumps;
  const active = Math.max(0, panes.findIndex((l) => l.paneId === tab.activePaneId));
  const doc: WorkspaceDocument = {
    format: "brackwen.workspace",
    version: 1,
    name: firstChars(tab.title.trim(), MAX_NAME).trim(),
    viewMode: tab.viewMode,
    fileHost: profileOf(fileHost),
    ...(remoteDir ? { remoteDir } : {}),
    activePane: active,
    layout,
    ...(jumps.length ? { jumpProfiles: jumps } : {}),
  };
  return checkWorkspace(doc);
}

// Matching profiles to saved hosts.

function sameRoute(a: string | null | undefined, b: string | null | undefined): boolean {
  const ra = parseRoute(a);
  const rb = parseRoute(b);
  if (ra === null || rb === null) return (a ?? "").trim() === (b ?? "").trim();
  return ra.length === rb.length &&
    ra.every((h, i) => asciiLower(h.host) === asciiLower(rb[i].host) && (h.port ?? 22) === (rb[i].port ?? 22) && (h.user ?? "") === (rb[i].user ?? ""));
}

function sameEndpoint(p: WorkspaceProfile, h: HostEntry): boolean {
  return asciiLower(h.host) === asciiLower(p.host) && h.port === p.port && h.username === p.username && sameRoute(p.proxyJump, h.proxyJump);
}

/** The saved SSH host a profile stands for, or null when none or several could be meant. */
export function matchProfile(p: WorkspaceProfile, hosts: HostEntry[]): HostEntry | null {
  const candidates = hosts.filter((h) => isSsh(h) && sameEndpoint(p, h));
  const labelled = candidates.filter((h) => h.label === p.label);
  if (labelled.length === 1) return labelled[0];
  return candidates.length === 1 ? candidates[0] : null;
}

/** A jump profile stands for the one saved SSH host of its label, which must be the same endpoint. */
export function matchJumpAlias(p: WorkspaceProfile, hosts: HostEntry[]): HostEntry | null {
  const named = hosts.filter((h) => isSsh(h) && asciiLower(h.label) === asciiLower(p.label));
  return named.length === 1 && sameEndpoint(p, named[0]) ? named[0] : null;
}

export type ProfileStatus =
  | { kind: "linked"; profile: WorkspaceProfile; host: HostEntry }
  | { kind: "missing"; profile: WorkspaceProfile }
  | { kind: "jump"; profile: WorkspaceProfile; host: HostEntry }
  | { kind: "aliasConflict"; profile: WorkspaceProfile };

/** Every distinct profile of the document with how it stands against the saved hosts, as the dialog lists them. */
export function profileStatuses(doc: WorkspaceDocument, hosts: HostEntry[]): ProfileStatus[] {
  const out: ProfileStatus[] = [];
  const seen = new Set<string>();
  const key = (p: WorkspaceProfile) => JSON.stringify(canonical(p));
  const layout = hostLeaves(doc.layout).map((l) => (l as { profile: WorkspaceProfile }).profile);
  for (const p of [...layout, doc.fileHost]) {
    if (seen.has(key(p))) continue;
    seen.add(key(p));
    const host = matchProfile(p, hosts);
    out.push(host ? { kind: "linked", profile: p, host } : { kind: "missing", profile: p });
  }
  for (const p of doc.jumpProfiles ?? []) {
    const host = matchJumpAlias(p, hosts);
    out.push(host ? { kind: "jump", profile: p, host } : { kind: "aliasConflict", profile: p });
  }
  return out;
}

export interface OpenPlan {
  /** Saved hosts of the layout's leaves, in reading order. */
  paneHosts: HostEntry[];
  fileHost: HostEntry;
}

/** What opening needs, or the first profile that stops it. */
export function planOpen(doc: WorkspaceDocument, hosts: HostEntry[]): Result<OpenPlan> {
  const paneHosts: HostEntry[] = [];
  for (const l of hostLeaves(doc.layout)) {
    const p = (l as { profile: WorkspaceProfile }).profile;
    const host = matchProfile(p, hosts);
    if (!host) return { error: { code: "missingProfile", label: p.label } };
    paneHosts.push(host);
  }
  const fileHost = matchProfile(doc.fileHost, hosts);
  if (!fileHost) return { error: { code: "missingFileProfile", label: doc.fileHost.label } };
  for (const j of doc.jumpProfiles ?? [])
    if (!matchJumpAlias(j, hosts)) return { error: { code: "aliasConflict", label: j.label } };
  return { paneHosts, fileHost };
}

/** The layout with saved hosts in place of profiles, in the pane tree's form. */
export function paneTreeOf<T>(node: WorkspaceNode, hostAt: (index: number) => T, newId: () => string,
  leafOf: (value: T) => PaneNode): PaneNode {
  let i = 0;
  const build = (n: WorkspaceNode): PaneNode =>
    n.kind === "host"
      ? leafOf(hostAt(i++))
      : { kind: "split", splitId: newId(), direction: n.direction, ratio: Math.min(0.85, Math.max(0.15, n.ratio)), first: build(n.first), second: build(n.second) };
  return build(node);
}
