// JSON forms of the records that cross the command boundary.

export type HostProtocol = "ssh" | "ftp" | "ftps";
export type AuthType = "password" | "key" | "agent" | "interactive";

export interface HostEntry {
  id: string;
  label: string;
  group: string;
  folderId: string | null;
  protocol: HostProtocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  hasPassword: boolean;
  privateKeyPath: string | null;
  hasPassphrase: boolean;
  ftpsImplicit: boolean;
  defaultRemoteDir: string | null;
  proxyJump: string | null;
  colorTag: string;
  lastConnectedAt: string | null;
}

export interface FolderEntry {
  id: string;
  name: string;
  parentId: string | null;
}

export interface SaveHostPayload {
  id?: string;
  label: string;
  group: string;
  folderId: string | null;
  protocol: HostProtocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  password?: string;
  clearPassword: boolean;
  privateKeyPath?: string;
  passphrase?: string;
  clearPassphrase: boolean;
  ftpsImplicit?: boolean;
  proxyJump: string;
  defaultRemoteDir?: string;
  colorTag: string;
}

export interface QuickConnectConfig {
  protocol: HostProtocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  password?: string;
  privateKeyPath?: string;
  passphrase?: string;
  ftpsImplicit?: boolean;
}

export type RecoveryReason = "dataDirectory" | "vaultKey" | "storage";
export type StartupStatus =
  | { status: "ready" }
  | { status: "recovery"; reason: RecoveryReason; dataDirectory?: string };

export type ConnectionStage =
  | "dns"
  | "tcp"
  | "tunnel"
  | "handshake"
  | "hostKey"
  | "authentication"
  | "authenticated"
  | "terminal";

export type SessionEvent =
  | { type: "status"; state: "connecting" | "connected" | "closed" | "error"; message: string | null; retryable?: boolean }
  | { type: "data"; bytes: number[] | Uint8Array }
  | { type: "sshRoute"; stage: ConnectionStage; host: string; port: number; hop: number; total: number };

export interface HostKeyChallenge {
  status: "unknown" | "mismatch";
  hostPort: string;
  algorithm: string;
  fingerprint: string;
  expectedFingerprint: string | null;
  hop?: number;
  total?: number;
}

export interface AuthPrompt {
  id: string;
  host: string;
  port: number;
  username: string;
  hop: number;
  total: number;
  name: string;
  instructions: string;
  prompts: { text: string; echo: boolean }[];
}

export interface TmuxAttachment {
  sourceSessionId: string;
  tmuxId: string;
}
