// The small controls every settings section is built from.
import type { ReactNode } from "react";
import { Field } from "../../components/ui";

export function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-3 flex items-center gap-2 text-[13px] font-semibold text-fg">{children}</h3>;
}

export function Toggle({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-center justify-between gap-3 py-1 text-[12.5px] text-fg-2">
      {label}
      <input type="checkbox" data-testid={id} checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

/** A select over numeric choices; the DOM carries them as text. */
export function NumberChoice<N extends number>({ id, label, value, choices, onChange, format = String }: {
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

export function TextChoice<V extends string>({ id, label, value, choices, onChange }: {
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
