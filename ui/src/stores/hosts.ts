import { create } from "zustand";
import * as api from "../api/commands";
import type { FolderEntry, HostEntry } from "../api/records";
import type { ProtocolFilter } from "../lib/hosts";

interface HostsState {
  hosts: HostEntry[];
  folders: FolderEntry[];
  loading: boolean;
  loaded: boolean;
  search: string;
  protocolFilter: ProtocolFilter;
  reload(): Promise<void>;
  upsert(host: HostEntry): void;
  removeHost(id: string): void;
  addFolder(folder: FolderEntry): void;
  setSearch(search: string): void;
  setProtocolFilter(f: ProtocolFilter): void;
}

export const useHosts = create<HostsState>((set, get) => ({
  hosts: [],
  folders: [],
  loading: false,
  loaded: false,
  search: "",
  protocolFilter: "all",
  async reload() {
    set({ loading: true });
    try {
      const [hosts, folders] = await Promise.all([api.listHosts(), api.listFolders()]);
      set({ hosts, folders });
    } catch {
      // A failed reload keeps the previous copy.
    } finally {
      set({ loading: false, loaded: true });
    }
  },
  upsert(host) {
    const hosts = get().hosts;
    const i = hosts.findIndex((h) => h.id === host.id);
    set({ hosts: i < 0 ? [...hosts, host] : hosts.map((h) => (h.id === host.id ? host : h)) });
  },
  removeHost(id) {
    set({ hosts: get().hosts.filter((h) => h.id !== id) });
  },
  addFolder(folder) {
    set({ folders: [...get().folders, folder] });
  },
  setSearch(search) {
    set({ search });
  },
  setProtocolFilter(protocolFilter) {
    set({ protocolFilter });
  },
}));
