import { create } from "zustand";
import { KEYS, readKey, writeKey } from "../lib/storage";

interface LogPrefs {
  highlighting: boolean;
  setHighlighting(on: boolean): void;
}

export const useLogPreferences = create<LogPrefs>((set) => ({
  highlighting: readKey(KEYS.logHighlighting) !== "off",
  setHighlighting(on) {
    writeKey(KEYS.logHighlighting, on ? "on" : "off");
    set({ highlighting: on });
  },
}));
