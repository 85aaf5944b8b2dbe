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
  // Changes through the back end, each followed by what it may have rearranged;
  // a failure is thrown to the caller, who says it where the action started.
  /** The number of hosts imported from ~/.ssh/config. */
  importSshConfig(): Promise<number>;
  createFolder(name: string, parentId: string | null): Promise<void>;
  renameFolder(id: string, name: string): Promise<void>;
  deleteFolder(id: string): Promise<void>;
  moveHost(hostId: string, folderId: string | null): Promise<void>;
  /** The clone, appended to the copy. */
  duplicateHost(id: string): Promise<HostEntry>;
  deleteHost(id: string): Promise<void>;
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
  async importSshConfig() {
    const added = await api.importSshConfig();
    if (added.length > 0) await get().reload();
    return added.length;
  },
  async createFolder(name, parentId) {
    get().addFolder(await api.createFolder(name, parentId));
  },
  async renameFolder(id, name) {
    await api.renameFolder(id, name);
    await get().reload();
  },
  async deleteFolder(id) {
    await api.deleteFolder(id);
    await get().reload();
  },
  async moveHost(hostId, folderId) {
    await api.moveHostToFolder(hostId, folderId);
    await get().reload();
  },
  async duplicateHost(id) {
    const clone = await api.duplicateHost(id);
    get().upsert(clone);
    return clone;
  },
  async deleteHost(id) {
    await api.deleteHost(id);
    get().removeHost(id);
  },
  setSearch(search) {
    set({ search });
  },
  setProtocolFilter(protocolFilter) {
    set({ protocolFilter });
  },
}));
