// How the window sheds detail as it narrows. Every narrow-window rule (files
// view, toolbars, title bar) reads its widths here, so they agree on where
// each step happens: first the date and permission columns go, then the size
// column, then the two file sides take turns instead of sharing the width;
// a side folds its less used buttons into a "More" menu and gives its path a
// row of its own; toolbars trade labels for icons with tooltips; names keep
// their room.

import { useLayoutEffect, useState, type RefObject } from "react";

/** Widths in CSS pixels of the element each rule measures. */
export const BREAKPOINTS = {
  /** A file side at least this wide shows the date (and permission) columns. */
  sideDetails: 600,
  /** A file side at least this wide shows the size column. */
  sideSize: 280,
  /** A files view at least this wide shows both sides at once; narrower, one at a time. */
  bothSides: 640,
  /** A file side at least this wide shows every header button; narrower, home, refresh and the side's own actions go to its "More" menu. */
  sideHeaderButtons: 440,
  /** A file side at least this wide shows its entry operations (new folder, rename, delete…) as buttons; narrower, in its "More" menu. */
  sideToolButtons: 340,
  /** A file side at least this wide keeps its path box in the header row; narrower, the path takes a row of its own. */
  sidePathInHeader: 300,
  /** A toolbar at least this wide shows its labels; narrower, icons with tooltips. */
  toolbarLabels: 560,
  /** A title bar at least this wide shows the search field; narrower, a search button. */
  titleBarSearch: 1180,
  /** A host overview at least this wide labels its buttons; narrower, icons with tooltips, and rows wrap. */
  overviewLabels: 660,
} as const;

/** The path box never shrinks below this, whatever else must give. */
export const MIN_PATH_BOX = 140;

export interface SideColumns {
  size: boolean;
  modified: boolean;
  permissions: boolean;
}

/** Which columns a file side of `width` shows beside the name. */
export function sideColumns(width: number, hasPermissions: boolean): SideColumns {
  const details = width >= BREAKPOINTS.sideDetails;
  return { size: width >= BREAKPOINTS.sideSize, modified: details, permissions: details && hasPermissions };
}

export interface SideFold {
  /** Home, refresh and the side's actions are in the "More" menu. */
  header: boolean;
  /** The entry operations are in the "More" menu. */
  tools: boolean;
  /** The path box has a row of its own under the header. */
  pathRow: boolean;
}

/** What a file side of `width` folds away so that every control it keeps stays inside it. */
export function sideFold(width: number): SideFold {
  return { header: width < BREAKPOINTS.sideHeaderButtons, tools: width < BREAKPOINTS.sideToolButtons, pathRow: width < BREAKPOINTS.sidePathInHeader };
}

/** True when a files view of `width` shows its two sides one at a time. */
export const sidesTakeTurns = (width: number) => width < BREAKPOINTS.bothSides;

/** True when a toolbar of `width` shows icons in place of its labels. */
export const toolbarIconsOnly = (width: number) => width < BREAKPOINTS.toolbarLabels;

/** True when a host overview of `width` shows its buttons as icons and lets its rows wrap. */
export const overviewCompact = (width: number) => width < BREAKPOINTS.overviewLabels;

/** True when a title bar of `width` folds its search field into a button. */
export const searchFolded = (width: number) => width < BREAKPOINTS.titleBarSearch;

/**
 * The element's current width, following its resizes. Before the first
 * measurement (and where nothing can measure, as in tests without layout) the
 * width counts as unbounded: the full layout.
 */
export function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(Number.POSITIVE_INFINITY);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const w = el.getBoundingClientRect().width;
      // A hidden element (display: none) measures 0: keep what it had.
      if (w > 0) setWidth(w);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}
