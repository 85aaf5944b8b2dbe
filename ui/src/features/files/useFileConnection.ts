import { useCallback, useEffect, useRef } from "react";
import { IDLE, useFileConns } from "../../stores/fileConnections";
import type { Tab } from "../../stores/workspace";

/** The tab's file connection as the view sees it: opened when shown, reconnected on request. */
export function useFileConnection(tab: Tab, visible: boolean) {
  const conn = useFileConns((s) => s.conns[tab.id] ?? IDLE);
  const ensure = useFileConns((s) => s.ensure);
  const reconnectTab = useFileConns((s) => s.reconnect);

  // Connect when shown idle, and again when shown after a failure; a failure
  // while in sight waits for "Retry Connection" instead of trying in a loop.
  const wasVisible = useRef(false);
  useEffect(() => {
    const cameIntoView = visible && !wasVisible.current;
    wasVisible.current = visible;
    if (!visible || tab.filesWaitForPane) return;
    if (conn.status === "idle" || (conn.status === "error" && cameIntoView)) ensure(tab.id);
  }, [visible, conn.status, ensure, tab.id, tab.filesWaitForPane]);

  const reconnect = useCallback(() => reconnectTab(tab.id), [reconnectTab, tab.id]);
  const connId = conn.status === "connected" ? conn.connId : null;
  return { conn, connId, reconnect };
}
