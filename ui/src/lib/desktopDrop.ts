// Files dropped on the window from the desktop. The page's own drop event
// holds no paths (the web view keeps them from pages), so the window shell
// reads the drop's uri-list and sends "brackwen://drag-drop" with the local
// paths and the point; whatever is under that point takes them: a remote
// files panel uploads them, a terminal pane pastes them quoted. A drop where
// nothing takes drops (the title bar, the sidebar, a tab's view bar) goes to
// the files view on screen, if any; one on a dialog goes nowhere.

/** The shell's event and its payload. */
export const DROP_EVENT = "brackwen://drag-drop";

export interface DesktopDrop {
  /** Absolute local paths, in the order dropped. */
  paths: string[];
  /** Readable forms of what the shell could not name exactly (another machine, names not UTF-8). */
  refused: string[];
  x: number;
  y: number;
}

/** Reads the payload as sent; anything malformed is no drop. */
export function readDrop(payload: unknown): DesktopDrop | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  const texts = (v: unknown) => (Array.isArray(v) && v.every((x) => typeof x === "string") ? (v as string[]) : null);
  const paths = texts(p.paths);
  const refused = texts(p.refused);
  if (!paths || !refused || typeof p.x !== "number" || typeof p.y !== "number") return null;
  return { paths, refused, x: p.x, y: p.y };
}

/** One word for a POSIX shell: single-quoted, a quote inside written as '\''. */
export function shellQuote(path: string): string {
  return `'${path.replaceAll("'", `'\\''`)}'`;
}

/** What a desktop terminal pastes for dropped files: each quoted, blank-separated, and a blank after. */
export function pastedPaths(paths: string[]): string {
  return paths.length === 0 ? "" : `${paths.map(shellQuote).join(" ")} `;
}

/** The attribute that marks where a drop lands: "files:<tabId>" or "pane:<paneId>". */
export const DROP_TARGET = "data-drop-target";

export type DropHandler = (drop: DesktopDrop) => void;

const handlers = new Map<string, DropHandler>();

/** Registers what a drop target does; the returned function removes it. */
export function onDropAt(target: string, handler: DropHandler): () => void {
  handlers.set(target, handler);
  return () => {
    if (handlers.get(target) === handler) handlers.delete(target);
  };
}

// The shown files views, the latest last: a tab switch may show the next before the last is hidden.
const unclaimed: DropHandler[] = [];

/** Registers a shown files view for the drops no target takes; the returned function removes it. */
export function onUnclaimedDrop(handler: DropHandler): () => void {
  unclaimed.push(handler);
  return () => {
    const i = unclaimed.lastIndexOf(handler);
    if (i >= 0) unclaimed.splice(i, 1);
  };
}

/** Marks what takes no drop at all, such as a dialog and the shade around it: it covers the view. */
export const NO_DROP = "none";

/** What a drop on this element goes to: the target it lies in, else the files view on screen. */
export function dropHandlerAt(el: Element | null): DropHandler | undefined {
  const target = el?.closest(`[${DROP_TARGET}]`)?.getAttribute(DROP_TARGET);
  if (target === NO_DROP) return undefined;
  return (target ? handlers.get(target) : undefined) ?? unclaimed[unclaimed.length - 1];
}

/** Whether a desktop drag over this element would be taken on a drop. */
export function takesDropAt(el: Element | null): boolean {
  return dropHandlerAt(el) !== undefined;
}

/** Hands the drop to what takes it at its point; false when nothing does. */
export function deliverDrop(drop: DesktopDrop, root: Document = document): boolean {
  const handler = dropHandlerAt(root.elementFromPoint(drop.x, drop.y));
  if (!handler) return false;
  handler(drop);
  return true;
}

// A drag that began on the page (a row, a tab) is the page's own, whatever it carries.
let pageDrag = false;
let watched: Document | null = null;

/** Follows drags that start on the page, so a desktop drag can be told from them. */
export function watchPageDrags(doc: Document = document): void {
  if (watched === doc) return;
  watched = doc;
  doc.addEventListener("dragstart", () => (pageDrag = true), true);
  doc.addEventListener("dragend", () => (pageDrag = false), true);
  // A drop on the page ends its drag even where dragend does not reach.
  doc.addEventListener("drop", () => (pageDrag = false), true);
}

/**
 * True for a drag that carries files from outside the page. WebKitGTK names a
 * file manager's drag by its formats ("text/uri-list", "text/html"), not by
 * "Files" as other engines do; the shell reads the files from it on the drop.
 */
export function carriesFiles(e: DragEvent): boolean {
  const types = e.dataTransfer?.types;
  if (!types || pageDrag) return false;
  return types.includes("Files") || types.includes("text/uri-list");
}
