// Settings: the terminal (presets, palette, font, cursor, scrollback, log markers).
import { useEffect, useState } from "react";
import { Button, Field, Segmented } from "../../components/ui";
import { Listbox } from "../../components/Listbox";
import { activePreset, BOLD_WEIGHTS, FONT_CHOICES, FONT_SIZE, FONT_WEIGHTS, LETTER_SPACINGS, LINE_HEIGHTS, PRESETS, SCROLLBACK_CHOICES, type PresetId } from "../../lib/clientSettings";
import { filterPalettes, paletteFor, type PaletteFilter } from "../../lib/palettes";
import type { ClientPreferences } from "../../lib/storage";
import { usePrefs, useT } from "../../stores/prefs";
import { useLogPreferences } from "../terminalLogPreferences";
import { Heading, NumberChoice, TextChoice, Toggle } from "./controls";

export function TerminalSection() {
  const t = useT();
  const s = t.clientSettings;
  const a = t.appearanceSettings;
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
        <Field label={a.fontFamily}>
          <Listbox testId="font-family" value={prefs.fontFamily} onChange={(fontFamily) => setPrefs({ fontFamily })}
            options={FONT_CHOICES.map((f) => ({ value: f.id, label: f.label ?? a.systemMonospace }))} />
        </Field>
        <FontSizeControl />
        <NumberChoice id="font-weight" label={a.fontWeight} value={prefs.fontWeight} choices={FONT_WEIGHTS} onChange={set("fontWeight")} />
        <NumberChoice id="font-weight-bold" label={a.fontWeightBold} value={prefs.fontWeightBold} choices={BOLD_WEIGHTS} onChange={set("fontWeightBold")} />
        <NumberChoice id="line-height" label={a.lineHeight} value={prefs.lineHeight} choices={LINE_HEIGHTS} onChange={set("lineHeight")} />
        <NumberChoice id="letter-spacing" label={a.letterSpacing} value={prefs.letterSpacing} choices={LETTER_SPACINGS} onChange={set("letterSpacing")} />
        <TextChoice
          id="padding" label={a.padding} value={prefs.terminalPadding} onChange={set("terminalPadding")}
          choices={(["compact", "comfortable", "spacious"] as const).map((v) => ({ value: v, label: a.paddingNames[v] }))}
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
        <Toggle id="bright-bold" label={a.brightBold} checked={prefs.drawBoldInBrightColors} onChange={set("drawBoldInBrightColors")} />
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
    <Field label={t.appearanceSettings.fontSize}>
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
        <span className="flex-1 text-[12px] font-medium text-fg-2">{t.appearanceSettings.palette}</span>
        <Segmented
          value={filter}
          onChange={setFilter}
          options={(["all", "dark", "light"] as const).map((v) => ({ value: v, label: t.appearanceSettings.paletteFilter[v] }))}
        />
        <input className="field !w-44" data-testid="palette-search" placeholder={t.appearanceSettings.paletteSearch} value={search} spellCheck={false} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <div role="listbox" aria-label={t.appearanceSettings.palette} className="grid max-h-44 grid-cols-3 gap-1.5 overflow-y-auto">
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
      {list.length === 0 && <p className="text-[12px] text-fg-3">{t.appearanceSettings.noPalettes}</p>}
    </div>
  );
}
