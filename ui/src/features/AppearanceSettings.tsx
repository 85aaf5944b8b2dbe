// The settings dialog: terminal, connection, appearance, files and keys. Every
// change applies at once and is stored; the SSH timers live in the back end.
import { Copy, FolderOpen, ImagePlus, KeyRound, Monitor, Palette as PaletteIcon, Plug, Settings, SquareTerminal } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import * as api from "../api/commands";
import type { GeneratedKeyPair, SshPreferences } from "../api/records";
import { Button, copyText, Field, Modal, Notice, Segmented } from "../components/ui";
import {
  activePreset, BOLD_WEIGHTS, FONT_CHOICES, FONT_SIZE, FONT_WEIGHTS, LETTER_SPACINGS, LINE_HEIGHTS, PRESETS, SCROLLBACK_CHOICES, TIMER_CHOICES,
  type PresetId,
} from "../lib/clientSettings";
import { filterPalettes, paletteFor, type PaletteFilter } from "../lib/palettes";
import { WALLPAPER_STRENGTH, type ClientPreferences } from "../lib/storage";
import { browserCodec, prepareWallpaperFile } from "../lib/wallpaper";
import { errorText } from "../lib/errors";
import { openFileDialog } from "../platform/bridge";
import { useHosts } from "../stores/hosts";
import { usePrefs, useT } from "../stores/prefs";
import { useUi } from "../stores/ui";
import { useLogPreferences } from "./terminalLogPreferences";

export type SettingsSection = "terminal" | "connection" | "appearance" | "files" | "keysBackup";

const SECTION_ICONS: Record<SettingsSection, ReactNode> = {
  terminal: <SquareTerminal size={14} />,
  connection: <Plug size={14} />,
  appearance: <PaletteIcon size={14} />,
  files: <FolderOpen size={14} />,
  keysBackup: <KeyRound size={14} />,
};

export default function AppearanceSettings({ initialSection = "terminal" }: { initialSection?: SettingsSection }) {
  const t = useT();
  const setPanel = useUi((s) => s.setPanel);
  const [section, setSection] = useState<SettingsSection>(initialSection);
  // Kept here, so coming back to the section does not fetch the timers again.
  const timers = useSshTimers();
  return (
    <Modal title={t.settings.title} icon={<Settings size={15} className="text-fg-3" />} onClose={() => setPanel(null)} width={780}>
      <div className="flex min-h-[460px] gap-5">
        <nav aria-label={t.settings.title} className="flex w-40 shrink-0 flex-col gap-0.5">
          {(Object.keys(SECTION_ICONS) as SettingsSection[]).map((id) => (
            <button
              key={id}
              type="button"
              data-testid={`section-${id}`}
              aria-current={section === id ? "page" : undefined}
              onClick={() => setSection(id)}
              className={`flex items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[12.5px] ${section === id ? "bg-active text-fg" : "text-fg-3 hover:bg-hover hover:text-fg-2"}`}
            >
              {SECTION_ICONS[id]} {t.settings.sections[id]}
            </button>
          ))}
        </nav>
        <div className="min-w-0 flex-1">
          {section === "terminal" && <TerminalSection />}
          {section === "connection" && <ConnectionSection timers={timers} />}
          {section === "appearance" && <AppearanceSection />}
          {section === "files" && <FilesSection />}
          {section === "keysBackup" && <KeysBackupSection />}
        </div>
      </div>
    </Modal>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-3 flex items-center gap-2 text-[13px] font-semibold text-fg">{children}</h3>;
}

function Toggle({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-center justify-between gap-3 py-1 text-[12.5px] text-fg-2">
      {label}
      <input type="checkbox" data-testid={id} checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

/** A select over numeric choices; the DOM carries them as text. */
function NumberChoice<N extends number>({ id, label, value, choices, onChange, format = String }: {
  id: string; label: string; value: N; choices: readonly { value: N; label?: string }[] | readonly N[]; onChange: (v: N) => void; format?: (n: N) => string;
}) {
  const items = (choices as readonly (N | { value: N; label?: string })[]).map((c) => (typeof c === "number" ? { value: c, label: format(c) } : { value: c.value, label: c.label ?? format(c.value) }));
  return (
    <Field label={label}>
      <select className="field" data-testid={id} value={String(value)} onChange={(e) => onChange(items.find((i) => String(i.value) === e.target.value)!.value)}>
        {items.map((i) => (
          <option key={i.value} value={String(i.value)}>{i.label}</option>
        ))}
      </select>
    </Field>
  );
}

function TextChoice<V extends string>({ id, label, value, choices, onChange }: {
  id: string; label: string; value: V; choices: readonly { value: V; label: string }[]; onChange: (v: V) => void;
}) {
  return (
    <Field label={label}>
      <select className="field" data-testid={id} value={value} onChange={(e) => onChange(e.target.value as V)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>{c.label}</option>
        ))}
      </select>
    </Field>
  );
}

function TerminalSection() {
  const t = useT();
  const s = t.settings;
  const prefs = usePrefs((x) => x.prefs);
  const setPrefs = usePrefs((x) => x.setPrefs);
  const highlighting = useLogPreferences((x) => x.highlighting);
  const setHighlighting = useLogPreferences((x) => x.setHighlighting);
  const preset = activePreset(prefs);
  const set = <K extends keyof ClientPreferences>(key: K) => (v: ClientPreferences[K]) => setPrefs({ [key]: v } as Partial<ClientPreferences>);
  return (
    <section aria-label={s.sections.terminal} className="flex flex-col gap-4">
      <Heading>{s.sections.terminal}</Heading>
      <div className="flex items-center gap-2">
        <span className="text-[12px] font-medium text-fg-2">{s.presets}</span>
        {(Object.keys(PRESETS) as PresetId[]).map((id) => (
          <Button key={id} data-testid={`preset-${id}`} aria-pressed={preset === id} variant={preset === id ? "primary" : "subtle"} onClick={() => setPrefs(PRESETS[id])}>
            {s.presetNames[id]}
          </Button>
        ))}
      </div>
      <PalettePicker />
      <div className="grid grid-cols-2 gap-3">
        <Field label={s.fontFamily}>
          <select className="field" data-testid="font-family" value={prefs.fontFamily} onChange={(e) => setPrefs({ fontFamily: e.target.value })}>
            {FONT_CHOICES.map((f) => (
              <option key={f.id} value={f.id}>{f.label}</option>
            ))}
          </select>
        </Field>
        <FontSizeControl />
        <NumberChoice id="font-weight" label={s.fontWeight} value={prefs.fontWeight} choices={FONT_WEIGHTS} onChange={set("fontWeight")} />
        <NumberChoice id="font-weight-bold" label={s.fontWeightBold} value={prefs.fontWeightBold} choices={BOLD_WEIGHTS} onChange={set("fontWeightBold")} />
        <NumberChoice id="line-height" label={s.lineHeight} value={prefs.lineHeight} choices={LINE_HEIGHTS} onChange={set("lineHeight")} />
        <NumberChoice id="letter-spacing" label={s.letterSpacing} value={prefs.letterSpacing} choices={LETTER_SPACINGS} onChange={set("letterSpacing")} />
        <TextChoice
          id="padding" label={s.padding} value={prefs.terminalPadding} onChange={set("terminalPadding")}
          choices={(["compact", "comfortable", "spacious"] as const).map((v) => ({ value: v, label: s.paddingNames[v] }))}
        />
        <TextChoice
          id="cursor" label={s.cursor} value={prefs.cursor} onChange={set("cursor")}
          choices={(["block", "bar", "underline"] as const).map((v) => ({ value: v, label: s.cursorNames[v] }))}
        />
      </div>
      <div>
        <NumberChoice id="scrollback" label={s.scrollback} value={prefs.scrollback} choices={SCROLLBACK_CHOICES} onChange={set("scrollback")} />
        <p className="mt-1 text-[11px] text-fg-3">{s.scrollbackNote}</p>
      </div>
      <div className="flex flex-col">
        <Toggle id="blink" label={s.blink} checked={prefs.blink} onChange={set("blink")} />
        <Toggle id="bright-bold" label={s.brightBold} checked={prefs.drawBoldInBrightColors} onChange={set("drawBoldInBrightColors")} />
        <Toggle id="confirm-paste" label={s.confirmPaste} checked={prefs.confirmMultilinePaste} onChange={set("confirmMultilinePaste")} />
        <Toggle id="copy-on-select" label={s.copyOnSelect} checked={prefs.copyOnSelect} onChange={set("copyOnSelect")} />
        <Toggle id="right-click-paste" label={s.rightClickPaste} checked={prefs.rightClickPaste} onChange={set("rightClickPaste")} />
        <Toggle id="log-markers" label={s.logMarkers} checked={highlighting} onChange={setHighlighting} />
      </div>
    </section>
  );
}

/** A size in range applies as it is typed; anything else is clamped when the field is left or Enter pressed. */
function FontSizeControl() {
  const t = useT();
  const fontSize = usePrefs((x) => x.fontSize);
  const setFontSize = usePrefs((x) => x.setFontSize);
  const [draft, setDraft] = useState(String(fontSize));
  useEffect(() => setDraft(String(fontSize)), [fontSize]);
  const commit = () => {
    const n = Number(draft);
    if (draft.trim() === "" || !Number.isFinite(n)) setDraft(String(fontSize));
    else setFontSize(n);
  };
  return (
    <Field label={t.settings.fontSize}>
      <input
        className="field"
        data-testid="font-size"
        type="number"
        min={FONT_SIZE.min}
        max={FONT_SIZE.max}
        value={draft}
        onChange={(e) => {
          setDraft(e.target.value);
          const n = Number(e.target.value);
          if (/^\d+$/.test(e.target.value) && n >= FONT_SIZE.min && n <= FONT_SIZE.max) setFontSize(n);
        }}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
      />
    </Field>
  );
}

function PalettePicker() {
  const t = useT();
  const termTheme = usePrefs((x) => x.termTheme);
  const resolvedTheme = usePrefs((x) => x.resolvedTheme);
  const setTermTheme = usePrefs((x) => x.setTermTheme);
  const [filter, setFilter] = useState<PaletteFilter>("all");
  const [search, setSearch] = useState("");
  const current = paletteFor(termTheme, resolvedTheme).id;
  const list = filterPalettes(filter, search);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="flex-1 text-[12px] font-medium text-fg-2">{t.settings.palette}</span>
        <Segmented
          value={filter}
          onChange={setFilter}
          options={(["all", "dark", "light"] as const).map((v) => ({ value: v, label: t.settings.paletteFilter[v] }))}
        />
        <input className="field !w-44" data-testid="palette-search" placeholder={t.settings.paletteSearch} value={search} spellCheck={false} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div role="listbox" aria-label={t.settings.palette} className="grid max-h-44 grid-cols-3 gap-1.5 overflow-y-auto">
        {list.map((p) => (
          <button
            key={p.id}
            type="button"
            role="option"
            aria-selected={p.id === current}
            data-palette={p.id}
            onClick={() => setTermTheme(p.id)}
            className={`flex items-center gap-2 rounded-md border px-2 py-1.5 text-left text-[12px] ${p.id === current ? "border-accent text-fg" : "border-line-subtle text-fg-2 hover:border-line-strong"}`}
          >
            <span className="h-4 w-4 shrink-0 rounded-sm border border-line" style={{ background: p.theme.background }}>
              <span className="m-[3px] block h-2 w-2 rounded-full" style={{ background: p.swatch }} />
            </span>
            <span className="truncate">{p.name}</span>
          </button>
        ))}
      </div>
      {list.length === 0 && <p className="text-[12px] text-fg-3">{t.settings.noPalettes}</p>}
    </div>
  );
}

export interface SshTimers {
  prefs: SshPreferences | null;
  loading: boolean;
  loadFailed: string | null;
  busy: boolean;
  message: string | null;
  load(): void;
  save(field: keyof SshPreferences, seconds: number): void;
}

/** Fetched once, when first needed; one load or save at a time; each save sends the whole object. */
export function useSshTimers(): SshTimers {
  const t = useT();
  const [prefs, setPrefs] = useState<SshPreferences | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const run = useCallback(async (op: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await op();
    } finally {
      running.current = false;
      if (live.current) setBusy(false);
    }
  }, []);

  const load = useCallback(() => {
    void run(async () => {
      setLoading(true);
      setLoadFailed(null);
      try {
        const answer = await api.getSshPreferences();
        if (live.current) setPrefs(answer);
      } catch (e) {
        if (live.current) setLoadFailed(errorText(e));
      } finally {
        if (live.current) setLoading(false);
      }
    });
  }, [run]);

  const save = useCallback(
    (field: keyof SshPreferences, seconds: number) => {
      if (!prefs) return;
      void run(async () => {
        setMessage(null);
        try {
          const answer = await api.saveSshPreferences({ ...prefs, [field]: seconds });
          if (!live.current) return;
          setPrefs(answer);
          setMessage(t.settings.sshSaved);
        } catch (e) {
          if (live.current) setMessage(`${t.settings.saveSshFailed} ${errorText(e)}`);
        }
      });
    },
    [prefs, run, t],
  );

  return { prefs, loading, loadFailed, busy, message, load, save };
}

function ConnectionSection({ timers }: { timers: SshTimers }) {
  const t = useT();
  const s = t.settings;
  const prefs = usePrefs((x) => x.prefs);
  const setPrefs = usePrefs((x) => x.setPrefs);
  const { load } = timers;
  const first = useRef(timers.prefs === null && timers.loadFailed === null && !timers.busy);
  useEffect(() => {
    if (first.current) load();
    first.current = false;
  }, [load]);
  return (
    <section aria-label={s.sections.connection} className="flex flex-col gap-4">
      <Heading>{s.sections.connection}</Heading>
      <div className="flex flex-col">
        <Toggle id="auto-reconnect" label={s.autoReconnect} checked={prefs.sshAutoReconnect} onChange={(v) => setPrefs({ sshAutoReconnect: v })} />
        <Toggle id="server-metrics" label={s.serverMetrics} checked={prefs.showServerMetrics} onChange={(v) => setPrefs({ showServerMetrics: v })} />
      </div>
      <TextChoice
        id="default-view" label={s.defaultView} value={prefs.defaultView} onChange={(v) => setPrefs({ defaultView: v })}
        choices={(["split", "terminal", "files"] as const).map((v) => ({ value: v, label: s.viewNames[v] }))}
      />
      <div className="flex flex-col gap-2" data-testid="ssh-timers">
        <h4 className="text-[12px] font-medium text-fg-2">{s.sshTimers}</h4>
        {timers.loading && <p className="text-[12px] text-fg-3">{s.loadingSsh}</p>}
        {timers.loadFailed !== null && (
          <div role="alert" className="flex items-center gap-3 text-[12px] text-rose-fg">
            <span className="selectable">{s.loadSshFailed} {timers.loadFailed}</span>
            <Button data-testid="ssh-retry" disabled={timers.busy} onClick={timers.load}>{s.retry}</Button>
          </div>
        )}
        {timers.prefs && (
          <div className="grid grid-cols-2 gap-3">
            <NumberChoice
              id="connect-timeout" label={s.connectTimeout} value={timers.prefs.connectTimeoutSeconds} choices={TIMER_CHOICES} format={s.seconds}
              onChange={(v) => timers.save("connectTimeoutSeconds", v)}
            />
            <NumberChoice
              id="keepalive" label={s.keepalive} value={timers.prefs.keepaliveSeconds} choices={TIMER_CHOICES} format={s.seconds}
              onChange={(v) => timers.save("keepaliveSeconds", v)}
            />
          </div>
        )}
        <Notice text={timers.message} />
        <p className="text-[11px] text-fg-3">{s.timersNote}</p>
      </div>
    </section>
  );
}

function AppearanceSection() {
  const t = useT();
  const s = t.settings;
  const themePref = usePrefs((x) => x.themePref);
  const setThemePref = usePrefs((x) => x.setThemePref);
  const wallpaper = usePrefs((x) => x.wallpaper);
  const strength = usePrefs((x) => x.wallpaperStrength);
  const setWallpaper = usePrefs((x) => x.setWallpaper);
  const setStrength = usePrefs((x) => x.setWallpaperStrength);
  const removeWallpaper = usePrefs((x) => x.removeWallpaper);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const choose = async (file: File | undefined) => {
    if (!file) return;
    setBusy(true);
    setFailed(false);
    try {
      const url = await prepareWallpaperFile(file, browserCodec);
      if (url === null || !setWallpaper(url)) setFailed(true);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-label={s.sections.appearance} className="flex flex-col gap-4">
      <Heading>{s.sections.appearance}</Heading>
      <div className="flex items-center justify-between gap-3">
        <span className="text-[12px] font-medium text-fg-2">{s.theme}</span>
        <Segmented value={themePref} onChange={setThemePref} options={(["dark", "light", "system"] as const).map((v) => ({ value: v, label: s.themeNames[v] }))} />
      </div>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{s.background}</h4>
        {wallpaper && <img src={wallpaper} alt="" className="h-24 w-40 rounded-md border border-line object-cover" />}
        <div className="flex gap-2">
          <Button data-testid="choose-wallpaper" disabled={busy} onClick={() => fileInput.current?.click()}>
            <ImagePlus size={13} /> {s.chooseImage}
          </Button>
          {wallpaper && (
            <Button data-testid="remove-wallpaper" onClick={removeWallpaper}>
              {s.removeImage}
            </Button>
          )}
        </div>
        <input
          ref={fileInput}
          data-testid="wallpaper-file"
          type="file"
          accept="image/jpeg,image/png,image/webp"
          className="hidden"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            void choose(file);
          }}
        />
        {failed && <p role="alert" className="text-[12px] text-rose-fg">{s.imageFailed}</p>}
        {wallpaper && (
          <Field label={`${s.visibility}: ${strength}`}>
            <input
              type="range"
              data-testid="wallpaper-strength"
              min={WALLPAPER_STRENGTH.min}
              max={WALLPAPER_STRENGTH.max}
              value={strength}
              onChange={(e) => setStrength(Number(e.target.value))}
              className="w-full"
            />
          </Field>
        )}
      </div>
    </section>
  );
}

function FilesSection() {
  const t = useT();
  const s = t.settings;
  const prefs = usePrefs((x) => x.prefs);
  const setPrefs = usePrefs((x) => x.setPrefs);
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const picked = await openFileDialog({ title: s.chooseFolder, directory: true, multiple: false, defaultPath: prefs.localFolder || undefined });
      const path = Array.isArray(picked) ? picked[0] : picked;
      // A cancelled dialog answers null and changes nothing.
      if (typeof path === "string" && path !== "" && path.length <= 4096 && !path.includes("\u0000")) setPrefs({ localFolder: path });
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <section aria-label={s.sections.files} className="flex flex-col gap-4">
      <Heading>{s.sections.files}</Heading>
      <div className="flex flex-col gap-2">
        <span className="text-[12px] font-medium text-fg-2">{s.localFolder}</span>
        <div className="flex items-center gap-2">
          <span data-testid="local-folder" className="selectable min-w-0 flex-1 truncate rounded-md border border-line bg-input px-2.5 py-1.5 font-mono text-[12px] text-fg-2">
            {prefs.localFolder || s.homeFolder}
          </span>
          <Button data-testid="choose-folder" onClick={() => void choose()}>
            <FolderOpen size={13} /> {s.chooseFolder}
          </Button>
          <Button data-testid="use-home" disabled={prefs.localFolder === ""} onClick={() => setPrefs({ localFolder: "" })}>
            <Monitor size={13} /> {s.useHome}
          </Button>
        </div>
        <Notice text={error} />
      </div>
      <div className="flex flex-col">
        <Toggle id="show-hidden" label={s.showHidden} checked={prefs.showHiddenFiles} onChange={(v) => setPrefs({ showHiddenFiles: v })} />
        <Toggle id="open-transfers" label={s.openTransfers} checked={prefs.openTransferQueue} onChange={(v) => setPrefs({ openTransferQueue: v })} />
      </div>
    </section>
  );
}

export function KeysBackupSection() {
  const t = useT();
  const reloadHosts = useHosts((s) => s.reload);
  const [name, setName] = useState("id_ed25519_brackwen");
  const [keyPassphrase, setKeyPassphrase] = useState("");
  const [generating, setGenerating] = useState(false);
  const [pair, setPair] = useState<GeneratedKeyPair | null>(null);
  const [keyMessage, setKeyMessage] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const [backupPassphrase, setBackupPassphrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [backupMessage, setBackupMessage] = useState<string | null>(null);

  const generate = async () => {
    setGenerating(true);
    setKeyMessage(null);
    try {
      const result = await api.generateSshKeypair(name, keyPassphrase === "" ? null : keyPassphrase);
      setPair(result);
      setKeyPassphrase("");
      setCopied(false);
    } catch (e) {
      setKeyMessage(errorText(e));
    } finally {
      setGenerating(false);
    }
  };

  // Characters, not UTF-16 units, as the back end counts them.
  const backupReady = [...backupPassphrase].length >= 6 && !busy;
  const runBackup = async (kind: "export" | "restore") => {
    setBusy(true);
    setBackupMessage(null);
    try {
      if (kind === "export") {
        if (await api.exportEncryptedBackup(backupPassphrase)) setBackupMessage(t.settings.exported);
      } else {
        const summary = await api.importEncryptedBackup(backupPassphrase);
        if (summary) {
          await reloadHosts();
          setBackupMessage(t.settings.restored(summary.foldersImported, summary.hostsImported, summary.hostsSkipped));
        }
      }
    } catch (e) {
      setBackupMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-label={t.settings.keysBackup} className="flex flex-col gap-4">
      <h3 className="flex items-center gap-2 text-[13px] font-semibold text-fg">
        <KeyRound size={14} /> {t.settings.keysBackup}
      </h3>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{t.settings.keyGeneration}</h4>
        <Field label={t.settings.keyName} error={keyMessage ?? undefined} errorId="key-name-error">
          <input className="field" data-testid="key-name" value={name} spellCheck={false}
            {...(keyMessage ? { "aria-invalid": true, "aria-describedby": "key-name-error" } : {})}
            onChange={(e) => {
              setName(e.target.value);
              setKeyMessage(null);
            }} />
        </Field>
        <Field label={t.settings.keyPassphrase}>
          <input className="field" data-testid="key-passphrase" type="password" value={keyPassphrase} onChange={(e) => setKeyPassphrase(e.target.value)} />
        </Field>
        <div>
          <Button variant="primary" data-testid="generate-key" disabled={name === "" || generating} onClick={() => void generate()}>
            {generating ? t.settings.generating : t.settings.generate}
          </Button>
        </div>
        {pair && (
          <div className="selectable flex flex-col gap-1 text-[12px]" data-testid="generated-key">
            <div>
              {t.settings.privateKey}: <span className="font-mono">{pair.privateKeyPath}</span>
            </div>
            <div className="flex items-start gap-2">
              <span className="break-all font-mono" data-testid="public-key">{pair.publicKey}</span>
              <Button onClick={() => void copyText(pair.publicKey).then(setCopied)}>
                <Copy size={12} /> {copied ? t.settings.copied : t.settings.copy}
              </Button>
            </div>
          </div>
        )}
      </div>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{t.settings.backup}</h4>
        <Field label={t.settings.backupPassphrase}>
          <input className="field" data-testid="backup-passphrase" type="password" value={backupPassphrase} onChange={(e) => setBackupPassphrase(e.target.value)} />
        </Field>
        <div className="flex gap-2">
          <Button data-testid="export-backup" disabled={!backupReady} onClick={() => void runBackup("export")}>
            {t.settings.exportBackup}
          </Button>
          <Button data-testid="restore-backup" disabled={!backupReady} onClick={() => void runBackup("restore")}>
            {t.settings.restoreBackup}
          </Button>
        </div>
        <Notice text={backupMessage} />
      </div>
    </section>
  );
}
