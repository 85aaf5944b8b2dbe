import { create } from "zustand";
import * as api from "../api/commands";
import type { AiChatMessage } from "../api/records";
import type { ChatEntry, ProviderConfig } from "../lib/aiAssistant";

// Whether the assistant panel is open.
export const useAiPanel = create<{ open: boolean; toggle(): void; close(): void }>((set, get) => ({
  open: false,
  toggle: () => set({ open: !get().open }),
  close: () => set({ open: false }),
}));

interface AiChatState {
  history: ChatEntry[];
  /** What is typed and not yet sent. */
  draft: string;
  pending: boolean;
  error: string | null;
  /** The question whose request failed: the history's last entry, asked again by "Retry". */
  failedQuestion: string | null;
  setDraft(text: string): void;
  /** Sends a question the panel has checked; `messages` is the whole request. */
  ask(p: { question: string; retry: boolean; messages: AiChatMessage[]; config: ProviderConfig }): Promise<void>;
  fail(error: string | null): void;
  clear(): void;
}

// The chat lives with the page, not with the panel: closing the panel (Ctrl+J,
// Escape, its button) keeps it, and a reply that comes while it is closed lands in it.
export const useAiChat = create<AiChatState>((set, get) => {
  // A reply to a chat that was cleared meanwhile is not part of the new one.
  let generation = 0;
  return {
    history: [],
    draft: "",
    pending: false,
    error: null,
    failedQuestion: null,
    setDraft: (draft) => set({ draft }),
    async ask({ question, retry, messages, config }) {
      if (get().pending) return;
      const mine = generation;
      set({
        ...(retry ? {} : { history: [...get().history, { role: "user", content: question }], draft: "" }),
        error: null,
        failedQuestion: null,
        pending: true,
      });
      try {
        const r = await api.aiChatCompletion({ baseUrl: config.baseUrl, apiKey: config.apiKey, model: config.model, messages });
        if (mine !== generation) return;
        set({ history: [...get().history, { role: "assistant", content: r.content, reasoning: r.reasoning, model: r.model }] });
      } catch (e) {
        if (mine !== generation) return;
        set({ error: String(e), failedQuestion: question });
      } finally {
        if (mine === generation) set({ pending: false });
      }
    },
    fail: (error) => set({ error }),
    clear() {
      generation++;
      set({ history: [], pending: false, error: null, failedQuestion: null });
    },
  };
});
