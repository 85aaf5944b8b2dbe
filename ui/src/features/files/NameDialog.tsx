import { useEffect, useRef, useState } from "react";
import { Button, Modal } from "../../components/ui";
import { useT } from "../../stores/prefs";

export function NameDialog(p: { title: string; label: string; initial: string; onSubmit: (name: string) => void; onCancel: () => void }) {
  const t = useT();
  const [value, setValue] = useState(p.initial);
  const [empty, setEmpty] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // The old name selected: typing replaces it, as in a desktop file manager.
  useEffect(() => input.current?.select(), []);
  // An empty name is said, not taken as a cancel: Cancel and Escape are there for that.
  const submit = () => (value.trim() ? p.onSubmit(value) : setEmpty(true));
  return (
    <Modal
      title={p.title}
      onClose={p.onCancel}
      width={400}
      footer={
        <>
          <Button variant="ghost" onClick={p.onCancel}>{t.files.cancel}</Button>
          <Button variant="primary" onClick={submit} data-testid="name-ok">{t.files.ok}</Button>
        </>
      }
    >
      <label className="block">
        <span className="mb-1 block text-[12px] font-medium text-fg-2">{p.label}</span>
        <input
          ref={input}
          data-autofocus
          data-testid="name-input"
          value={value}
          aria-invalid={empty || undefined}
          aria-describedby={empty ? "name-error" : undefined}
          onChange={(e) => {
            setValue(e.target.value);
            setEmpty(false);
          }}
          onKeyDown={(e) => e.key === "Enter" && submit()}
          className="h-8 w-full rounded-md border border-line bg-input px-2 text-[13px] text-fg"
        />
        {empty && <span id="name-error" role="alert" className="mt-1 block text-[11.5px] text-rose-fg">{t.files.nameRequired}</span>}
      </label>
    </Modal>
  );
}
