import { COLOR_PALETTE } from "../../lib/hostEditor";
import { useT } from "../../stores/prefs";
import { Field } from "../ui";
import type { HostEditorModel } from "./useHostEditor";

/** The host's colour tag, from the palette; a colour from elsewhere stays offered first. */
export function ColorField({ editor: { form, set } }: { editor: HostEditorModel }) {
  const t = useT();
  return (
    <div className="col-span-2">
      <Field label={t.modal.color}>
        <div className="flex h-[34px] items-center gap-1.5">
          {(COLOR_PALETTE.includes(form.colorTag) ? COLOR_PALETTE : [form.colorTag, ...COLOR_PALETTE]).map((c) => (
            <button
              key={c}
              type="button"
              aria-label={c}
              onClick={() => set({ colorTag: c })}
              className={`h-5 w-5 rounded-full ${form.colorTag === c ? "ring-2 ring-fg ring-offset-2 ring-offset-[var(--qorv-bg-modal)]" : ""}`}
              style={{ background: c }}
            />
          ))}
        </div>
      </Field>
    </div>
  );
}
