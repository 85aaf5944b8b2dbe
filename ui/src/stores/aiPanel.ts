import { create } from "zustand";

// Whether the assistant panel is open; the chat itself lives in the panel.
export const useAiPanel = create<{ open: boolean; toggle(): void; close(): void }>((set, get) => ({
  open: false,
  toggle: () => set({ open: !get().open }),
  close: () => set({ open: false }),
}));
