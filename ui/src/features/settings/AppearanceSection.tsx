// Settings: the application theme and the workspace wallpaper.
import { ImagePlus } from "lucide-react";
import { useRef, useState } from "react";
import { Button, Field, Segmented } from "../../components/ui";
import { WALLPAPER_STRENGTH } from "../../lib/storage";
import { browserCodec, prepareWallpaperFile } from "../../lib/wallpaper";
import { usePrefs, useT } from "../../stores/prefs";
import { Heading } from "./controls";

export function AppearanceSection() {
  const t = useT();
  const s = t.clientSettings;
  const a = t.appearanceSettings;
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
        <span className="text-[12px] font-medium text-fg-2">{a.theme}</span>
        <Segmented value={themePref} onChange={setThemePref} options={(["dark", "light", "system"] as const).map((v) => ({ value: v, label: a.themeNames[v] }))} />
      </div>
      <div className="flex flex-col gap-2">
        <h4 className="text-[12px] font-medium text-fg-2">{a.background}</h4>
        {wallpaper && <img src={wallpaper} alt="" className="h-24 w-40 rounded-md border border-line object-cover" />}
        <div className="flex gap-2">
          <Button data-testid="choose-wallpaper" disabled={busy} onClick={() => fileInput.current?.click()}>
            <ImagePlus size={13} /> {a.chooseImage}
          </Button>
          {wallpaper && (
            <Button data-testid="remove-wallpaper" onClick={removeWallpaper}>
              {a.removeImage}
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
        {failed && <p role="alert" className="text-[12px] text-rose-fg">{a.imageFailed}</p>}
        {wallpaper && (
          <Field label={`${a.visibility}: ${strength}`}>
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
