import { lazy, Suspense, useLayoutEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Check, ChevronDown, Files, FolderX, SquareTerminal, Columns2 } from "lucide-react";
import { findLeaf, layoutTree, setRatio, type PaneLayout, type PaneNode } from "../lib/paneTree";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useWorkspace, type Tab } from "../stores/workspace";
import { hasFeature } from "../lib/buildFeatures";
import { toolbarIconsOnly, useWidth } from "../lib/layout";
import { usePointerDrag } from "../lib/pointerDrag";
import { distinctTitles, dockedInPaneOrder, FILE_SHARE, fileShareAfterKey, fileShareAt, inStrip } from "../lib/tabDocking";
import { fileShareBeside, treeNeeds } from "../lib/paneRoom";
import { ContextMenu } from "../components/ui";
import { DockOverlay } from "../components/TabDocking";
// Part of the main module: the files view opens with a tab, not on demand.
import FilesView from "../features/files/FilesView";

const TerminalView = lazy(() => import("../features/TerminalView"));
const TerminalLogPanel = lazy(() => import("../features/TerminalLogPanel"));


/** Tells the workspace store the canvas's size: splits and docks that would leave a pane too small are refused by it. */
function useCanvasSize(ref: React.RefObject<HTMLDivElement | null>) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) useWorkspace.getState().setCanvas({ width: r.width, height: r.height });
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
}

export function Workspace() {
  const tabs = useWorkspace((s) => s.tabs);
  const activeTabId = useWorkspace((s) => s.activeTabId);
  const canvasRef = useRef<HTMLDivElement>(null);
  useCanvasSize(canvasRef);
  // Every tab stays mounted so its terminals keep their sessions and scrollback.
  return (
    <>
      <div ref={canvasRef} aria-hidden="true" className="pointer-events-none invisible absolute inset-0" />
      {tabs.filter(inStrip).map((tab) => (
        <div key={tab.id} className="absolute inset-0 flex flex-col" style={{ display: tab.id === activeTabId ? "flex" : "none" }}>
          <TabView tab={tab} visible={tab.id === activeTabId} />
        </div>
      ))}
    </>
  );
}

function TabView({ tab, visible }: { tab: Tab; visible: boolean }) {
  const t = useT();
  const panel = useUi((s) => s.panel);
  const setViewMode = useWorkspace((s) => s.setViewMode);
  const activeLeaf = tab.activePaneId ? findLeaf(tab.splitTree, tab.activePaneId) : undefined;
  const filesBuilt = hasFeature(tab.kind === "ftp" ? "ftp" : "files");
  const showFiles = filesBuilt && (tab.kind === "ftp" || tab.viewMode !== "terminal");
  // Terminals stay mounted while hidden so their sessions live on.
  const showTerminals = tab.kind !== "ftp" && tab.viewMode !== "files";
  const barRef = useRef<HTMLDivElement>(null);
  const iconsOnly = toolbarIconsOnly(useWidth(barRef));
  const split = showTerminals && showFiles;
  // The split view's file panel keeps its share while the tab lives.
  const [chosenShare, setFileShare] = useState<number>(FILE_SHARE.initial);
  const rowRef = useRef<HTMLDivElement>(null);
  // The panel gives way where the panes beside it would go below their minimum.
  const rowWidth = useWidth(rowRef);
  const fileShare = tab.splitTree ? fileShareBeside(chosenShare, rowWidth, treeNeeds(tab.splitTree).width) : chosenShare;
  const docked = useWorkspace(useShallow((s) => s.tabs.filter((x) => x.ownerTabId === tab.id)));
  const shownFiles = split ? docked.find((d) => d.id === tab.selectedFileTabId) ?? tab : tab;
  const follow = usePointerDrag();
  const dragDivider = (e: React.PointerEvent<HTMLElement>) => {
    // No text selection while dragging; the divider still takes the keyboard for its arrow keys.
    e.preventDefault();
    e.currentTarget.focus();
    const box = rowRef.current!.getBoundingClientRect();
    const before = chosenShare;
    follow(e, {
      move: (ev) => setFileShare(fileShareAt(ev.clientX, box.left, box.width)),
      cancel: () => setFileShare(before),
    });
  };
  return (
    <>
      {tab.kind === "ssh" && (
        <div ref={barRef} data-testid="tab-view-bar" className="flex h-9 shrink-0 items-center gap-1 whitespace-nowrap border-b border-line-subtle bg-app px-3">
          <ViewButton active={tab.viewMode === "terminal"} onClick={() => setViewMode(tab.id, "terminal")} icon={<SquareTerminal size={13} />} label={t.terminal.terminalView} iconOnly={iconsOnly} />
          <ViewButton active={tab.viewMode === "split"} onClick={() => setViewMode(tab.id, "split")} disabled={!hasFeature("files")} icon={<Columns2 size={13} />} label={t.terminal.splitView} hint={t.chrome.comingLater} iconOnly={iconsOnly} />
          <ViewButton active={tab.viewMode === "files"} onClick={() => setViewMode(tab.id, "files")} disabled={!hasFeature("files")} icon={<Files size={13} />} label={t.terminal.filesView} hint={t.chrome.comingLater} iconOnly={iconsOnly} />
        </div>
      )}
      <div ref={rowRef} className="relative flex min-h-0 flex-1 p-0.5">
        {tab.splitTree && (tab.terminalOpened || showTerminals) && (
          <div className="relative min-w-0 flex-1" style={{ display: showTerminals ? undefined : "none", ...(split ? { flex: `${1 - fileShare} 1 0` } : {}) }}>
            <PaneTreeView node={tab.splitTree} tab={tab} visible={visible && showTerminals} />
          </div>
        )}
        {split && (
          <div
            role="separator"
            tabIndex={0}
            aria-orientation="vertical"
            aria-label={t.tabDocking.filePanelDivider}
            aria-valuemin={FILE_SHARE.min * 100}
            aria-valuemax={FILE_SHARE.max * 100}
            aria-valuenow={Math.round(fileShare * 100)}
            data-testid="file-panel-divider"
            onPointerDown={dragDivider}
            onKeyDown={(e) => {
              // Wider from the share chosen, narrower from the one shown: a key never quietly loses the choice.
              const next = fileShareAfterKey(e.key === "ArrowLeft" ? chosenShare : fileShare, e.key);
              if (next === null) return;
              e.preventDefault();
              setFileShare(next);
            }}
            className="w-1.5 shrink-0 cursor-col-resize rounded hover:bg-sky-soft focus-visible:bg-sky-soft focus-visible:outline-none"
          />
        )}
        {showFiles && (
          <div className="relative flex min-w-0 flex-1 flex-col" data-testid="file-panel" style={split ? { flex: `${fileShare} 1 0` } : undefined}>
            {split && docked.length > 0 && <FileHostSelector owner={tab} docked={docked} shown={shownFiles.id} />}
            {[tab, ...(split ? docked : [])].map((ft) => (
              <div key={ft.id} className="relative min-h-0 flex-1" style={{ display: ft.id === shownFiles.id ? undefined : "none" }}>
                <FilesView tab={ft} visible={visible && ft.id === shownFiles.id} showLocal={tab.viewMode !== "split"} />
              </div>
            ))}
          </div>
        )}
        {!tab.splitTree && !showFiles && (
          <div className="flex h-full w-full flex-col items-center justify-center gap-3 text-fg-3">
            <FolderX size={28} />
            {t.terminal.filesLater}
          </div>
        )}
        {visible && panel === "logs" && activeLeaf && showTerminals && (
          <Suspense fallback={null}>
            <TerminalLogPanel paneId={activeLeaf.paneId} paneTitle={activeLeaf.title} />
          </Suspense>
        )}
      </div>
    </>
  );
}

/** Whose files the split view shows: the tab's own host, or a tab docked into it. */
function FileHostSelector({ owner, docked, shown }: { owner: Tab; docked: Tab[]; shown: string }) {
  const t = useT();
  const select = useWorkspace((s) => s.selectFileTab);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  // In the order of their panes on screen, so "bravo (1)" is the files of the first "bravo" pane.
  const choices = [owner, ...dockedInPaneOrder(owner, docked)];
  const titles = distinctTitles(choices.map((x) => x.title));
  const at = Math.max(0, choices.findIndex((x) => x.id === shown));
  const current = choices[at];
  return (
    <div className="flex h-8 shrink-0 items-center gap-2 px-2 text-[12px] text-fg-3">
      <span className="shrink-0 whitespace-nowrap">{t.tabDocking.filesOf}</span>
      <button
        type="button"
        data-testid="file-host-selector"
        aria-haspopup="menu"
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setMenu({ x: r.left, y: r.bottom + 2 });
        }}
        className="flex h-6 min-w-0 items-center gap-1.5 rounded-md border border-line bg-input px-2 text-fg hover:border-line-strong"
      >
        <span className="h-2 w-2 shrink-0 rounded-full" style={{ background: current.colorTag }} />
        <span className="truncate" title={titles[at]}>{titles[at]}</span>
        <ChevronDown size={12} className="shrink-0 text-fg-3" />
      </button>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={choices.map((x, i) => ({
            label: titles[i],
            icon: x.id === current.id ? <Check size={13} /> : <span className="h-2 w-2 rounded-full" style={{ background: x.colorTag }} />,
            onSelect: () => select(owner.id, x.id === owner.id ? null : x.id),
          }))}
        />
      )}
    </div>
  );
}

function ViewButton({ active, disabled, icon, label, hint, iconOnly, onClick }: { active: boolean; disabled?: boolean; icon: React.ReactNode; label: string; hint?: string; iconOnly?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      aria-label={label}
      onClick={onClick}
      disabled={disabled}
      title={disabled ? hint : iconOnly ? label : undefined}
      className={`flex h-6 items-center gap-1.5 rounded-md px-2 text-[12px] disabled:opacity-40 ${active ? "bg-elevated text-fg" : "text-fg-3 hover:text-fg-2"}`}
    >
      {icon}
      {!iconOnly && label}
    </button>
  );
}

const GAP = 3;

function PaneTreeView({ node, tab, visible }: { node: PaneNode; tab: Tab; visible: boolean }) {
  const updateTree = useWorkspace((s) => s.updateTree);
  const ref = useRef<HTMLDivElement>(null);
  const layout = layoutTree(node);
  const pct = (v: number) => `${v * 100}%`;

  const follow = usePointerDrag();

  const startDrag = (e: React.PointerEvent, d: PaneLayout["dividers"][number]) => {
    e.preventDefault();
    const area = ref.current!;
    const ratio = (r: number) => updateTree(tab.id, (tree) => setRatio(tree, d.splitId, r));
    // Where the divider stood at the press, as its split's ratio.
    const before = d.direction === "horizontal" ? (d.rect.x - d.parent.x) / d.parent.w : (d.rect.y - d.parent.y) / d.parent.h;
    follow(e, {
      move: (ev) => {
        // Measured on every move: beside the file panel the area widens or narrows as the ratio changes what the panes need.
        const box = area.getBoundingClientRect();
        ratio(
          d.direction === "horizontal"
            ? ((ev.clientX - box.left) / box.width - d.parent.x) / d.parent.w
            : ((ev.clientY - box.top) / box.height - d.parent.y) / d.parent.h,
        );
      },
      cancel: () => ratio(before),
    });
  };

  return (
    <div ref={ref} className="relative h-full w-full">
      <DockOverlay tabId={tab.id} node={node} area={ref} visible={visible} />
      {layout.panes.map(({ leaf, rect }) => (
        <div
          key={leaf.paneId}
          className="absolute"
          style={{ left: `calc(${pct(rect.x)} + ${GAP}px)`, top: `calc(${pct(rect.y)} + ${GAP}px)`, width: `calc(${pct(rect.w)} - ${2 * GAP}px)`, height: `calc(${pct(rect.h)} - ${2 * GAP}px)` }}
        >
          <Suspense fallback={<div className="h-full rounded-lg border border-line-subtle bg-pane" />}>
            <TerminalView tabId={tab.id} leaf={leaf} visible={visible} active={tab.activePaneId === leaf.paneId} />
          </Suspense>
        </div>
      ))}
      {layout.dividers.map((d) => (
        <div
          key={d.splitId}
          onPointerDown={(e) => startDrag(e, d)}
          className={`absolute z-10 hover:bg-sky-soft ${d.direction === "horizontal" ? "cursor-col-resize" : "cursor-row-resize"}`}
          style={
            d.direction === "horizontal"
              ? { left: `calc(${pct(d.rect.x)} - ${GAP}px)`, top: pct(d.rect.y), width: 2 * GAP, height: pct(d.rect.h) }
              : { left: pct(d.rect.x), top: `calc(${pct(d.rect.y)} - ${GAP}px)`, width: pct(d.rect.w), height: 2 * GAP }
          }
        />
      ))}
    </div>
  );
}
