import { Compass } from "lucide-react";
import { useState } from "react";
import { Button, Field, Modal } from "../components/ui";
import { guideProfile, type GuideFields, type GuideMethod, type GuideProblem, type GuideProfile } from "../lib/connectionGuide";
import { hostAddress } from "../lib/hosts";
import { useT } from "../stores/prefs";
import { useUi } from "../stores/ui";

type Step = "method" | "details" | "review";
const METHODS: GuideMethod[] = ["vps", "gateway", "pasted"];

// The connection guide: a typed or pasted SSH target becomes the host editor's form.
export default function ConnectionGuide() {
  const t = useT();
  const g = t.connectionGuide;
  const setPanel = useUi((s) => s.setPanel);
  const openEditor = useUi((s) => s.openEditor);
  const [step, setStep] = useState<Step>("method");
  const [method, setMethod] = useState<GuideMethod>("vps");
  const [fields, setFields] = useState<GuideFields>({ host: "", port: "22", username: "", jumps: "", command: "" });
  const [problems, setProblems] = useState<Partial<Record<keyof GuideFields, GuideProblem>>>({});
  const [profile, setProfile] = useState<GuideProfile | null>(null);
  const set = (p: Partial<GuideFields>) => setFields((f) => ({ ...f, ...p }));
  const error = (name: keyof GuideFields) => {
    const problem = problems[name];
    return problem && g.errors[problem];
  };

  const review = () => {
    const result = guideProfile(method, fields);
    if ("errors" in result) {
      setProblems(result.errors);
      return;
    }
    setProblems({});
    setProfile(result);
    setStep("review");
  };

  const chooseAuth = () => {
    if (!profile) return;
    setPanel(null);
    openEditor({ mode: "new", host: null, folderId: null, profile });
  };

  const input = (name: keyof GuideFields, extra: Record<string, unknown> = {}) => (
    <input
      className="field"
      name={name}
      value={fields[name]}
      spellCheck={false}
      aria-invalid={problems[name] ? true : undefined}
      onChange={(e) => set({ [name]: e.target.value })}
      onKeyDown={(e) => e.key === "Enter" && review()}
      {...extra}
    />
  );

  const steps: Step[] = ["method", "details", "review"];
  return (
    <Modal
      title={g.title}
      icon={<Compass size={16} className="text-sky-fg" />}
      onClose={() => setPanel(null)}
      width={560}
      footer={
        <>
          {step !== "method" && (
            <Button variant="ghost" onClick={() => setStep(step === "review" ? "details" : "method")}>{g.back}</Button>
          )}
          {step === "method" && <Button variant="primary" onClick={() => setStep("details")}>{g.next}</Button>}
          {step === "details" && <Button variant="primary" data-testid="guide-review" onClick={review}>{g.next}</Button>}
          {step === "review" && <Button variant="primary" data-testid="guide-auth" onClick={chooseAuth}>{g.chooseAuth}</Button>}
        </>
      }
    >
      <ol className="mb-4 flex gap-2 text-[12px]">
        {steps.map((s, i) => (
          <li key={s} aria-current={s === step ? "step" : undefined}
            className={`rounded-full px-2.5 py-0.5 ${s === step ? "bg-sky-soft text-sky-fg" : "text-fg-3"}`}>
            {i + 1}. {g.steps[s]}
          </li>
        ))}
      </ol>
      {step === "method" && (
        <div role="radiogroup" className="flex flex-col gap-2">
          {METHODS.map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={m === method}
              onClick={() => { setMethod(m); setProblems({}); }}
              onDoubleClick={() => setStep("details")}
              className={`rounded-lg border px-3 py-2 text-left ${m === method ? "border-sky-line bg-sky-soft" : "border-line hover:bg-hover"}`}
            >
              <div className="font-medium text-fg">{g.methods[m]}</div>
              <div className="text-[12px] text-fg-3">{g.methodHints[m]}</div>
            </button>
          ))}
        </div>
      )}
      {step === "details" && method === "pasted" && (
        <Field label={g.command} error={error("command")}>
          {input("command", { "data-autofocus": true, placeholder: "ssh -p 2222 admin@10.0.0.5" })}
        </Field>
      )}
      {step === "details" && method !== "pasted" && (
        <div className="flex flex-col gap-3">
          <div className="flex gap-2">
            <div className="flex-1">
              <Field label={g.host} error={error("host")}>{input("host", { "data-autofocus": true })}</Field>
            </div>
            <div className="w-24">
              <Field label={g.port} error={error("port")}>{input("port", { inputMode: "numeric" })}</Field>
            </div>
          </div>
          <Field label={g.username} error={error("username")}>{input("username")}</Field>
          {method === "gateway" && (
            <Field label={g.jumps} error={error("jumps")} hint={g.jumpsHint}>{input("jumps", { placeholder: g.none })}</Field>
          )}
        </div>
      )}
      {step === "review" && profile && (
        <dl data-testid="guide-summary" className="grid grid-cols-[180px_1fr] gap-x-3 gap-y-1.5 text-[12.5px]">
          <dt className="text-fg-3">{g.steps.method}</dt>
          <dd>{g.methods[method]}</dd>
          <dt className="text-fg-3">{g.host}</dt>
          <dd className="selectable font-mono">{hostAddress({ ...profile, ftpsImplicit: false })}</dd>
          <dt className="text-fg-3">{g.jumps}</dt>
          <dd className="selectable font-mono">{profile.proxyJump || g.none}</dd>
        </dl>
      )}
    </Modal>
  );
}
