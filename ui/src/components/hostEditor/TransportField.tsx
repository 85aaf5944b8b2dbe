import type { HostProtocol } from "../../api/records";
import { changeTransport } from "../../lib/hostEditor";
import { hasFeature } from "../../lib/buildFeatures";
import { useT } from "../../stores/prefs";
import { Segmented } from "../ui";
import type { HostEditorModel } from "./useHostEditor";

/** SSH, FTP or FTPS, and for FTPS whether TLS starts at once. */
export function TransportField({ editor: { form, setForm } }: { editor: HostEditorModel }) {
  const t = useT();
  return (
    <div className="col-span-6 flex items-center gap-3">
      <Segmented<HostProtocol>
        value={form.protocol}
        onChange={(p) => setForm((f) => changeTransport(f, p, p === "ftps" ? f.ftpsImplicit : false))}
        options={[
          { value: "ssh", label: "SSH" },
          // A host that is already FTP stays editable; new ones wait until this build has FTP.
          { value: "ftp", label: "FTP", disabled: !hasFeature("ftp") && form.protocol !== "ftp", hint: t.chrome.comingLater },
          { value: "ftps", label: "FTPS", disabled: !hasFeature("ftp") && form.protocol !== "ftps", hint: t.chrome.comingLater },
        ]}
      />
      {form.protocol === "ftps" && (
        <label className="flex items-center gap-2 text-[12px] text-fg-2">
          <input type="checkbox" checked={form.ftpsImplicit} onChange={(e) => setForm((f) => changeTransport(f, "ftps", e.target.checked))} />
          {t.modal.implicitTls}
        </label>
      )}
    </div>
  );
}
