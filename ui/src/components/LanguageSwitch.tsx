import { usePrefs } from "../stores/prefs";

export function LanguageSwitch() {
  const locale = usePrefs((s) => s.locale);
  const setLocale = usePrefs((s) => s.setLocale);
  return (
    <div className="inline-flex rounded-md border border-line p-0.5 text-[12px]">
      {(["zh", "en"] as const).map((l) => (
        <button
          key={l}
          type="button"
          onClick={() => setLocale(l)}
          className={`rounded px-2 py-0.5 ${locale === l ? "bg-elevated text-fg" : "text-fg-3 hover:text-fg-2"}`}
        >
          {l === "zh" ? "中文" : "EN"}
        </button>
      ))}
    </div>
  );
}
