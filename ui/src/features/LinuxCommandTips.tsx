// The Linux commands dialog: read-only example commands to copy, and the
// user's command packs. A prepared pack command is copied or inserted at the
// prompt of the active SSH pane; it is never run from here.
import { useMemo, useRef, useState } from "react";
import { Copy, FileUp, Search, Trash2 } from "lucide-react";
import {
  buildPackCommand, MAX_PACK_BYTES, MAX_PACKS, PACK_TEXTS, readPackFile, readPacks, withPack, type CommandPack, type PackCommand,
} from "../lib/commandPacks";
import { filterTips, TIP_CATEGORIES, type TipCategory } from "../lib/linuxTips";
import { KEYS, readKey, writeKey } from "../lib/storage";
import type { Texts } from "../i18n";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { activePaneTarget, insertAtTarget } from "../stores/commandTarget";
import { Button, copyText, Modal, Segmented } from "../components/ui";

export default function LinuxCommandTips() {
  const t = useT();
  const query = useUi((s) => s.linuxCommandsQuery);
  const setPanel = useUi((s) => s.setPanel);
  const [view, setView] = useState<"tips" | "packs">("tips");
  const close = () => setPanel(null);
  return (
    <Modal title={t.linuxCommandTips.title} onClose={close} width={820}>
      <div className="flex flex-col gap-3">
        <Segmented
          value={view}
          onChange={setView}
          options={[
            { value: "tips", label: t.linuxCommandTips.tipsTab },
            { value: "packs", label: t.linuxCommandTips.packsTab },
          ]}
        />
        {view === "tips" ? <TipsView initialQuery={query} /> : <PacksView onInserted={close} />}
      </div>
    </Modal>
  );
}

function TipsView({ initialQuery }: { initialQuery: string }) {
  const tt = useT().linuxCommandTips;
  const [query, setQuery] = useState(initialQuery);
  const [category, setCategory] = useState<TipCategory | "all">("all");
  const [status, setStatus] = useState<string | null>(null);
  const tips = useMemo(() => filterTips(tt, category, query), [tt, category, query]);
  const copy = async (command: string) => setStatus((await copyText(command)) ? tt.copied : tt.copyFailed);
  return (
    <div className="flex flex-col gap-2.5">
      <div className="relative">
        <Search size={14} className="absolute left-2.5 top-1/2 -translate-y-1/2 text-fg-3" />
        <input aria-label={tt.search} placeholder={tt.search} value={query} onChange={(e) => setQuery(e.target.value)} className="field !pl-8" />
      </div>
      <div className="flex flex-wrap gap-1">
        {(["all", ...TIP_CATEGORIES] as const).map((c) => (
          <button
            key={c}
            type="button"
            aria-pressed={category === c}
            onClick={() => setCategory(c)}
            className={`rounded-md border px-2 py-0.5 text-[12px] ${category === c ? "border-sky-line bg-sky-soft text-sky-fg" : "border-line text-fg-2 hover:bg-hover"}`}
          >
            {c === "all" ? tt.all : tt.categories[c]}
          </button>
        ))}
      </div>
      {status && <div role="status" className="text-[12px] text-emerald-fg">{status}</div>}
      <div className="flex max-h-[52vh] flex-col gap-1.5 overflow-y-auto pr-1">
        {tips.length === 0 && <div className="py-6 text-center text-fg-3">{tt.noMatch}</div>}
        {tips.map((tip) => (
          <div key={tip.id} data-tip={tip.id} className="rounded-lg border border-line-subtle bg-elevated px-3 py-2">
            <div className="flex items-center gap-2">
              <span className="flex-1 text-[12.5px] font-medium text-fg">{tt.tips[tip.id].title}</span>
              <span className="text-[11px] text-fg-3">{tt.categories[tip.category]}</span>
              <Button variant="ghost" className="!px-2 !py-0.5 text-[12px]" aria-label={`${tt.copy}: ${tip.command}`} onClick={() => void copy(tip.command)}>
                <Copy size={12} />
                {tt.copy}
              </Button>
            </div>
            <code className="selectable mt-1 block break-all font-mono text-[12px] text-sky-fg">{tip.command}</code>
            <p className="mt-1 text-[12px] leading-relaxed text-fg-3">{tt.tips[tip.id].detail}</p>
          </div>
        ))}
      </div>
    </div>
  );
}

/** The pack checker's English texts in the current language. */
function packErrorText(error: string, t: Texts["commandPacks"]): string {
  if (error === PACK_TEXTS.file) return t.fileInvalid;
  if (error === PACK_TEXTS.limit(MAX_PACKS)) return t.limit(MAX_PACKS);
  const n = /^Check command (\d+)\./.exec(error);
  return n ? t.badCommand(Number(n[1])) : error;
}

function PacksView({ onInserted }: { onInserted: () => void }) {
  const t = useT().commandPacks;
  const [packs, setPacks] = useState<CommandPack[]>(() => readPacks(readKey(KEYS.commandPacks)));
  const [preview, setPreview] = useState<CommandPack | null>(null);
  const [selected, setSelected] = useState<string | null>(() => packs[0]?.name ?? null);
  const [error, setError] = useState<string | null>(null);
  const [preparing, setPreparing] = useState<PackCommand | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const pack = packs.find((p) => p.name === selected) ?? null;

  const readFile = async (file: File) => {
    setError(null);
    setPreview(null);
    // Refused by its size before a byte of it is read.
    if (file.size > MAX_PACK_BYTES) {
      setError(t.fileInvalid);
      return;
    }
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      setError(t.fileInvalid);
      return;
    }
    const r = readPackFile(bytes);
    if ("error" in r) setError(packErrorText(r.error, t));
    else setPreview(r);
  };

  const store = (next: CommandPack[]): boolean => {
    if (!writeKey(KEYS.commandPacks, JSON.stringify(next))) {
      setError(t.storageFailed);
      return false;
    }
    setPacks(next);
    return true;
  };

  const savePreview = () => {
    if (!preview) return;
    const next = withPack(packs, preview);
    if ("error" in next) {
      setError(packErrorText(next.error, t));
      return;
    }
    if (store(next)) {
      setSelected(preview.name);
      setPreparing(null);
      setPreview(null);
    }
  };

  const removePack = (name: string) => {
    if (store(packs.filter((p) => p.name !== name))) {
      setSelected(packs.find((p) => p.name !== name)?.name ?? null);
      setPreparing(null);
    }
  };

  const replaces = preview !== null && packs.some((p) => p.name.toLowerCase() === preview.name.toLowerCase());

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <input
          ref={fileInput}
          type="file"
          accept=".json,application/json"
          data-pack-file
          className="hidden"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (file) void readFile(file);
          }}
        />
        <Button onClick={() => fileInput.current?.click()}>
          <FileUp size={13} />
          {t.import}
        </Button>
      </div>
      {error && <div role="alert" className="selectable rounded-md border border-rose-line bg-rose-soft px-3 py-2 text-[12px] text-rose-fg">{error}</div>}
      {preview && (
        <div data-pack-preview className="rounded-lg border border-sky-line bg-sky-soft/40 px-3 py-2">
          <div className="flex items-center gap-2">
            <span className="text-[11px] uppercase tracking-wider text-fg-3">{t.preview}</span>
            <span className="flex-1 truncate text-[13px] font-semibold text-fg">{preview.name}</span>
            <span className="text-[12px] text-fg-3">{t.commandCount(preview.commands.length)}</span>
          </div>
          <ul className="mt-1.5 flex max-h-32 flex-col gap-0.5 overflow-y-auto text-[12px]">
            {preview.commands.map((c) => (
              <li key={c.name} className="truncate"><span className="text-fg">{c.name}</span> <span className="text-fg-3">— {c.description}</span></li>
            ))}
          </ul>
          <div className="mt-2 flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setPreview(null)}>{t.cancel}</Button>
            <Button variant="primary" onClick={savePreview}>{replaces ? t.replace : t.save}</Button>
          </div>
        </div>
      )}
      {packs.length === 0 && !preview && <div className="py-4 text-center text-[12.5px] text-fg-3">{t.none}</div>}
      {packs.length > 0 && (
        <div className="flex min-h-[240px] gap-3">
          <div className="flex w-[200px] shrink-0 flex-col gap-1">
            {packs.map((p) => (
              <button
                key={p.name}
                type="button"
                aria-pressed={p.name === selected}
                onClick={() => {
                  setSelected(p.name);
                  setPreparing(null);
                }}
                className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-[12.5px] ${p.name === selected ? "bg-active text-fg" : "text-fg-2 hover:bg-hover"}`}
              >
                <span className="min-w-0 flex-1 truncate">{p.name}</span>
                <span className="text-[11px] text-fg-3">{p.commands.length}</span>
              </button>
            ))}
          </div>
          {pack && (
            <div className="flex min-w-0 flex-1 flex-col gap-1.5">
              <div className="flex items-center gap-2">
                <span className="flex-1 truncate text-[13px] font-semibold text-fg">{pack.name}</span>
                <Button variant="ghost" className="!px-2 !py-0.5 text-[12px]" onClick={() => removePack(pack.name)}>
                  <Trash2 size={12} />
                  {t.remove}
                </Button>
              </div>
              <div className="flex max-h-[44vh] flex-col gap-1.5 overflow-y-auto pr-1">
                {pack.commands.map((c) => (
                  <div key={c.name} data-pack-command={c.name} className="rounded-lg border border-line-subtle bg-elevated px-3 py-2">
                    <div className="flex items-center gap-2">
                      <span className="flex-1 truncate text-[12.5px] font-medium text-fg">{c.name}</span>
                      <Button variant="ghost" className="!px-2 !py-0.5 text-[12px]" onClick={() => setPreparing(preparing === c ? null : c)}>{t.prepare}</Button>
                    </div>
                    <p className="text-[12px] text-fg-3">{c.description}</p>
                    {preparing === c && <PreparedCommand command={c} onInserted={onInserted} />}
                  </div>
                ))}
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function PreparedCommand({ command, onInserted }: { command: PackCommand; onInserted: () => void }) {
  const t = useT().commandPacks;
  const sync = useWorkspace((s) => s.broadcastEnabled);
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(command.parameters.map((p) => [p.name, p.defaultValue ?? ""])),
  );
  const [status, setStatus] = useState<string | null>(null);
  const line = buildPackCommand(command, values);

  const insert = () => {
    if (line === null) return;
    const target = activePaneTarget();
    if (!target || target.protocol !== "ssh" || !target.sessionId) {
      setStatus(t.noPane);
      return;
    }
    const r = insertAtTarget(target, line, sync);
    if (r.kind === "inserted") onInserted();
    else setStatus(r.kind === "waiting" ? t.noPane : t.changed);
  };

  return (
    <div className="mt-2 flex flex-col gap-2 border-t border-line-subtle pt-2">
      {command.parameters.map((p) => (
        <label key={p.name} className="flex items-center gap-2 text-[12px] text-fg-2">
          <span className="w-40 shrink-0 truncate" title={p.label}>{p.label}</span>
          <input
            aria-label={p.label}
            className="field !py-1 font-mono text-[12px]"
            value={values[p.name] ?? ""}
            onChange={(e) => setValues({ ...values, [p.name]: e.target.value })}
          />
        </label>
      ))}
      <div className="text-[11px] text-fg-3">{t.commandLine}</div>
      {line !== null ? (
        <code data-pack-line className="selectable block break-all rounded-md border border-line bg-app px-2 py-1.5 font-mono text-[12px] text-fg">{line}</code>
      ) : (
        <div role="alert" className="text-[12px] text-rose-fg">{t.badValues}</div>
      )}
      <p className="text-[11.5px] text-fg-3">{t.neverRun}</p>
      {status && <div role="status" className="text-[12px] text-amber-fg">{status}</div>}
      <div className="flex justify-end gap-2">
        <Button disabled={line === null} onClick={() => line !== null && void copyText(line).then((ok) => setStatus(ok ? t.copied : t.copyFailed))}>
          <Copy size={12} />
          {t.copy}
        </Button>
        <Button variant="primary" disabled={line === null} onClick={insert}>{sync ? t.pauseAndInsert : t.insert}</Button>
      </div>
    </div>
  );
}
