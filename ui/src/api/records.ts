// The boundary records' forms come from their C++ declarations (records.gen.ts,
// generated at build time); what follows is the interface's own.
import type { SshAuthPromptRequest } from "./records.gen";

export * from "./records.gen";

// The "ssh-auth-prompt" event: the prompt's id with the round it asks.
export type AuthPrompt = { id: string } & SshAuthPromptRequest;

export interface TmuxAttachment {
  sourceSessionId: string;
  tmuxId: string;
}
