// The small controls every settings section is built from.
import type { ReactNode } from "react";
import { Field } from "../../components/ui";
import { Listbox } from "../../components/Listbox";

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

/** A choice of numbers; the list carries them as text. */
export function NumberChoice<N extends number>({ id, label, value, choices, onChange, format = String }: {
  id: string; label: string; value: N; choices: readonly { value: N; label?: string }[] | readonly N[]; onChange: (v: N) => void; format?: (n: N) => string;
}) {
  const items = (choices as readonly (N | { value: N; label?: string })[]).map((c) => (typeof c === "number" ? { value: c, label: format(c) } : { value: c.value, label: c.label ?? format(c.value) }));
  return (
    <Field label={label}>
      <Listbox testId={id} value={String(value)} onChange={(v) => onChange(items.find((i) => String(i.value) === v)!.value)}
        options={items.map((i) => ({ value: String(i.value), label: i.label }))} />
    </Field>
  );
}

export function TextChoice<V extends string>({ id, label, value, choices, onChange }: {
  id: string; label: string; value: V; choices: readonly { value: V; label: string }[]; onChange: (v: V) => void;
}) {
  return (
    <Field label={label}>
      <Listbox<V> testId={id} value={value} onChange={onChange} options={choices.map((c) => ({ value: c.value, label: c.label }))} />
    </Field>
  );
}
