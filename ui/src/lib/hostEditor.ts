// The host editor's form: initial values, checks and the save payload.
import type { AuthType, FolderEntry, HostEntry, HostProtocol, QuickConnectConfig, SaveHostPayload } from "../api/records";
import { asciiLower, defaultPort } from "./hosts";

export const COLOR_PALETTE = ["#38bdf8", "#34d399", "#a78bfa", "#fbbf24", "#f472b6", "#fb7185"];

export function protocolColor(protocol: HostProtocol): string {
  if (protocol === "ssh") return COLOR_PALETTE[0];
  if (protocol === "ftps") return COLOR_PALETTE[1];
  return COLOR_PALETTE[3];
}

export interface InitialProfile {
  protocol?: HostProtocol;
  host?: string;
  port?: number;
  username?: string;
  authType?: AuthType;
  label?: string;
  proxyJump?: string;
}

export interface HostForm {
  label: string;
  folderId: string | null;
  protocol: HostProtocol;
  host: string;
  port: string;
  username: string;
  authType: AuthType;
  password: string;
  clearPassword: boolean;
  privateKeyPath: string;
  passphrase: string;
  clearPassphrase: boolean;
  ftpsImplicit: boolean;
  jumpEnabled: boolean;
  proxyJump: string;
  defaultRemoteDir: string;
  colorTag: string;
}

/** Characters (code points) of a typed route. */
export const MAX_ROUTE_LENGTH = 2048;

export function initialForm(host: HostEntry | null, profile: InitialProfile | null, folderId: string | null = null): HostForm {
  const protocol = host?.protocol ?? profile?.protocol ?? "ssh";
  const ftpsImplicit = host?.ftpsImplicit ?? false;
  const route = host?.proxyJump ?? profile?.proxyJump ?? "";
  const routeOn = route.trim() !== "" && route.trim().toLowerCase() !== "none";
  return {
    label: host?.label ?? profile?.label ?? "",
    folderId: host ? host.folderId : folderId,
    protocol,
    host: host?.host ?? profile?.host ?? "",
    port: String(host?.port ?? profile?.port ?? defaultPort(protocol, ftpsImplicit)),
    username: host?.username ?? profile?.username ?? "",
    authType: host?.authType ?? profile?.authType ?? (profile ? "agent" : "password"),
    password: "",
    clearPassword: false,
    privateKeyPath: host?.privateKeyPath ?? "",
    passphrase: "",
    clearPassphrase: false,
    ftpsImplicit,
    jumpEnabled: routeOn,
    proxyJump: routeOn ? route : "",
    defaultRemoteDir: host?.defaultRemoteDir ?? "",
    colorTag: host?.colorTag ?? protocolColor(protocol),
  };
}

/** Protocol or implicit-TLS change: the port follows only while it still holds the old default. */
export function changeTransport(form: HostForm, protocol: HostProtocol, ftpsImplicit: boolean): HostForm {
  const oldDefault = String(defaultPort(form.protocol, form.ftpsImplicit));
  const port = form.port.trim() === oldDefault ? String(defaultPort(protocol, ftpsImplicit)) : form.port;
  const colorTag = COLOR_PALETTE.includes(form.colorTag) && form.colorTag === protocolColor(form.protocol)
    ? protocolColor(protocol)
    : form.colorTag;
  return { ...form, protocol, ftpsImplicit, port, colorTag, authType: protocol === "ssh" ? form.authType : "password" };
}

export type FormErrorKey = "hostRequired" | "usernameRequired" | "portInvalid" | "routeRequired" | "routeTooLong";

export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export type CheckedField = "host" | "username" | "port" | "proxyJump";
export type FieldErrors = Partial<Record<CheckedField, FormErrorKey>>;

/** Every failed check by field, in the editor's order (empty when the form may be saved). `saving` is false for quick connect. */
export function formErrors(form: HostForm, saving: boolean): FieldErrors {
  const errors: FieldErrors = {};
  if (!form.host.trim()) errors.host = "hostRequired";
  if (!form.username.trim()) errors.username = "usernameRequired";
  if (parsePort(form.port) === null) errors.port = "portInvalid";
  if (saving && form.protocol === "ssh" && form.jumpEnabled) {
    const route = form.proxyJump.trim();
    // Too long is refused whole, never cut to a route the user did not type.
    if (!route || route.toLowerCase() === "none") errors.proxyJump = "routeRequired";
    else if ([...route].length > MAX_ROUTE_LENGTH) errors.proxyJump = "routeTooLong";
  }
  return errors;
}

/** What the port field keeps of typed or pasted text: digits, at most five. */
export function portInput(text: string): string {
  return text.replace(/\D+/g, "").slice(0, 5);
}

export function buildSavePayload(
  form: HostForm,
  editing: HostEntry | null,
  folders: FolderEntry[],
): SaveHostPayload {
  const authType: AuthType = form.protocol === "ssh" ? form.authType : "password";
  const folder = form.folderId ? folders.find((f) => f.id === form.folderId) ?? null : null;
  const group = folder ? folder.name : editing && !editing.folderId ? editing.group : "Default";
  const host = form.host.trim();
  const payload: SaveHostPayload = {
    label: form.label.trim() || host,
    group,
    folderId: folder ? folder.id : null,
    protocol: form.protocol,
    host,
    port: parsePort(form.port) ?? 0,
    username: form.username.trim(),
    authType,
    clearPassword: form.clearPassword,
    clearPassphrase: form.clearPassphrase,
    proxyJump: form.protocol === "ssh" && form.jumpEnabled ? form.proxyJump.trim() : "",
    colorTag: form.colorTag,
  };
  if (editing) payload.id = editing.id;
  if (authType === "password" && form.password) payload.password = form.password;
  if (form.privateKeyPath.trim()) payload.privateKeyPath = form.privateKeyPath.trim();
  if (authType === "key" && form.passphrase) payload.passphrase = form.passphrase;
  if (form.protocol === "ftps") payload.ftpsImplicit = form.ftpsImplicit;
  if (form.defaultRemoteDir.trim()) payload.defaultRemoteDir = form.defaultRemoteDir.trim();
  return payload;
}

export function buildQuickConfig(form: HostForm): QuickConnectConfig {
  const authType: AuthType = form.protocol === "ssh" ? form.authType : "password";
  const config: QuickConnectConfig = {
    protocol: form.protocol,
    host: form.host.trim(),
    port: parsePort(form.port) ?? 0,
    username: form.username.trim(),
    authType,
  };
  if (authType === "password" && form.password) config.password = form.password;
  if (form.privateKeyPath.trim()) config.privateKeyPath = form.privateKeyPath.trim();
  if (authType === "key" && form.passphrase) config.passphrase = form.passphrase;
  if (form.protocol === "ftps") config.ftpsImplicit = form.ftpsImplicit;
  return config;
}

/** Why a saved SSH host cannot be named in a route: its label is no alias the route can carry. */
export type JumpRefusal = "name" | "none" | "duplicate";

export interface JumpChoice {
  id: string;
  label: string;
  /** The host as a route hop by its endpoint, for a label that cannot be used. */
  route: string;
  refusal: JumpRefusal | null;
}

/** Every other saved SSH host, with why its label cannot be picked (letters, digits, ".", "_", "-"; not "none"; unique). */
export function jumpHostChoices(hosts: HostEntry[], editingId: string | null): JumpChoice[] {
  const ssh = hosts.filter((h) => h.protocol === "ssh" && h.id !== editingId);
  const counts = new Map<string, number>();
  // Routes name aliases ignoring the case of A–Z, so "Gate" and "gate" are one alias.
  for (const h of ssh) counts.set(asciiLower(h.label), (counts.get(asciiLower(h.label)) ?? 0) + 1);
  return ssh.map((h) => ({
    id: h.id,
    label: h.label,
    route: endpointHop(h),
    refusal: !/^[A-Za-z0-9._-]+$/.test(h.label) ? "name"
      : h.label.toLowerCase() === "none" ? "none"
      : counts.get(asciiLower(h.label)) !== 1 ? "duplicate"
      : null,
  }));
}

/** Labels offered as a saved jump host. */
export function jumpHostLabels(hosts: HostEntry[], editingId: string | null): string[] {
  return jumpHostChoices(hosts, editingId).filter((c) => c.refusal === null).map((c) => c.label);
}

/** user@host:port, the port always written so an IPv6 host is bracketed as a route hop wants it. */
function endpointHop(h: HostEntry): string {
  const host = h.host.includes(":") && !h.host.startsWith("[") ? `[${h.host}]` : h.host;
  return `${h.username ? `${h.username}@` : ""}${host}:${h.port}`;
}
