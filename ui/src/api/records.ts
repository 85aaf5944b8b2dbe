// The boundary records' forms come from their C++ declarations (records.gen.ts,
// generated at build time); what follows is the interface's own.
import type { SshAuthPromptRequest } from "./records.gen";

export * from "./records.gen";

// The "ssh-auth-prompt" event: the prompt's id with the round it asks.
export type AuthPrompt = { id: string } & SshAuthPromptRequest;

// Written by the start-up command, not a shared record.
export type RecoveryReason = "dataDirectory" | "vaultKey" | "storage";
export type StartupStatus =
  | { status: "ready" }
  | { status: "recovery"; reason: RecoveryReason; dataDirectory?: string };

export interface TmuxAttachment {
  sourceSessionId: string;
  tmuxId: string;
}
