import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { onDropAt, onUnclaimedDrop, type DesktopDrop } from "../../lib/desktopDrop";
import { useT } from "../../stores/prefs";
import { useDesktopDragHint } from "./useDesktopDragHint";

interface Options {
  visible: boolean;
  visibleNow: RefObject<boolean>;
  /** Whether uploads can go to a remote folder now. */
  canUpload(): boolean;
  upload(paths: string[]): void;
  say(text: string | null): void;
}

/**
 * Files dropped from the desktop anywhere on the view (either side, the
 * transfers), or while it is shown where nothing else takes them, go to the
 * remote folder, through the same queue. Answers whether a drag hovers where
 * its drop would come here.
 */
export function useViewDrops(tabId: string, o: Options) {
  const t = useT();
  const [dragOver, setDragOver] = useState(false);
  const desktopDrop = useRef<(d: DesktopDrop) => void>(() => {});
  desktopDrop.current = (d) => {
    setDragOver(false);
    if (!o.visibleNow.current) return;
    if (!o.canUpload()) {
      o.say(t.desktopNav.dropNotConnected);
      return;
    }
    // Said above both sides, where the listing that follows the uploads does not wipe it away.
    o.say(d.refused.length > 0 ? t.desktopNav.dropRefused(d.refused.join(", ")) : null);
    o.upload(d.paths);
  };
  const takeDrop = useCallback((d: DesktopDrop) => desktopDrop.current(d), []);
  useEffect(() => onDropAt(`files:${tabId}`, takeDrop), [tabId, takeDrop]);
  useEffect(() => (o.visible ? onUnclaimedDrop(takeDrop) : undefined), [o.visible, takeDrop]);
  useDesktopDragHint(takeDrop, setDragOver);
  return dragOver;
}
