// A saved host as the library lists it: an SSH host named after its label,
// with whatever a test changes.
import type { HostEntry } from "../../src/api/records";

export const savedHost = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});
