import { useT } from "../../stores/prefs";
import { Button, Field, Segmented } from "../ui";
import { Listbox } from "../Listbox";
import type { HostEditorModel, JumpMode } from "./useHostEditor";

/** The route through a jump host: none, a saved host picked from the library, or one typed. */
export function JumpHostField({ editor: e }: { editor: HostEditorModel }) {
  const t = useT();
  const { form, set, choices, labels, refused, jumpMode, fieldErrors } = e;
  return (
    <div className="col-span-6">
      <Field label={t.modal.jumpHost} {...e.fieldError("proxyJump")}>
        <div className="flex flex-col gap-2">
          <Segmented<JumpMode>
            value={jumpMode}
            onChange={e.chooseJumpMode}
            options={[
              { value: "off", label: t.modal.jumpOff },
              { value: "saved", label: t.modal.jumpSaved, disabled: choices.length === 0, hint: t.modal.jumpSavedNone },
              { value: "typed", label: t.modal.jumpTyped },
            ]}
          />
          {choices.length === 0 && <span className="text-[11px] text-fg-3" data-testid="jump-saved-none">{t.modal.jumpSavedNone}</span>}
          {jumpMode === "saved" && labels.length > 0 && (
            <Listbox
              testId="jump-saved"
              label={t.modal.jumpSaved}
              value={form.proxyJump}
              onChange={(v) => set({ proxyJump: v })}
              options={labels.map((l) => ({ value: l, label: l }))}
              invalid={!!fieldErrors.proxyJump}
              describedBy={fieldErrors.proxyJump ? "host-editor-proxyJump-error" : undefined}
            />
          )}
          {jumpMode === "saved" && refused.length > 0 && (
            <div className="flex flex-col gap-1" data-testid="jump-unpickable">
              <span className="text-[11px] text-fg-3">{t.modal.jumpUnpickable}</span>
              {refused.map((c) => (
                <div key={c.id} className="flex items-center gap-2 rounded-md border border-line-subtle px-2 py-1 text-[12px]" data-jump-refused={c.id}>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-fg-3">{c.label}</span>
                    <span className="block text-[11px] text-fg-3">{t.modal.jumpRefusal[c.refusal!]}</span>
                  </span>
                  <Button className="!px-2 !py-0.5 text-[11.5px]" onClick={() => e.jumpByAddress(c)}>{t.modal.jumpUseAddress}</Button>
                </div>
              ))}
            </div>
          )}
          {jumpMode === "typed" && (
            <input
              className="field font-mono text-[12px]"
              value={form.proxyJump}
              placeholder={t.modal.jumpRoutePlaceholder}
              onChange={(ev) => set({ proxyJump: ev.target.value })}
              spellCheck={false}
              {...e.invalid("proxyJump")}
            />
          )}
        </div>
      </Field>
    </div>
  );
}
