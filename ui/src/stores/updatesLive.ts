// The update store wired to the back end.
import * as api from "../api/commands";
import type { UpdateProgress } from "../api/records";
import { createUpdateStore } from "./updates";

export const useUpdates = createUpdateStore({
  check: api.checkForUpdate,
  async download(url, sha256, onProgress) {
    const channel = new api.Channel<UpdateProgress>();
    channel.onmessage = onProgress;
    try {
      return await api.downloadAndLaunchUpdate(url, sha256, channel);
    } finally {
      channel.close();
    }
  },
});
